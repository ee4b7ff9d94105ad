// Speed of the listing and of the machine loop, on the seeded random 1 MiB and on real 16-bit
// code where the machine has some (the VGA BIOS images of Debian's seabios package).
//
// Reported: bytes_per_second (MB/s of input) and time_per_line for the listing,
// time_per_instruction for the loop; and where nasm assembled the guest workloads
// (workload_bench.cpp), their guest instructions per second and the time of a short call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "disasm.h"
#include "guest_code.h"
#include "random_code.h"
#ifdef X86_GUEST_DIR
#include "workload_bench.h"
#endif

namespace {

// Counts the lines and bytes of a listing as its blocks pass.
struct CountingSink final : ListingSink {
    size_t lines = 0;
    size_t bytes = 0;
    void write(const char* data, size_t size) override {
        lines += static_cast<size_t>(std::count(data, data + size, '\n'));
        bytes += size;
    }
};

// The sink of the timed loop: it does nothing, the counts come from one untimed pass.
struct NullSink final : ListingSink {
    void write(const char* data, size_t size) override {
        benchmark::DoNotOptimize(data);
        benchmark::DoNotOptimize(size);
    }
};

void list_bytes(benchmark::State& state, const std::vector<uint8_t>& code) {
    const auto len = static_cast<uint32_t>(code.size());
    CountingSink counted;
    flags = 0;
    Disasm(code.data(), len, 1, counted);

    NullSink sink;
    for (auto _ : state) {
        flags = 0;
        benchmark::DoNotOptimize(Disasm(code.data(), len, 1, sink));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
    state.counters["lines"] = static_cast<double>(counted.lines);
    // An inverted rate: seconds per line, shown as ns.
    state.counters["time_per_line"] = benchmark::Counter(
        static_cast<double>(counted.lines),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The loop runs a fixed batch per iteration; the machine carries on from batch to batch over
// the same guest code.
void run_guest_code(benchmark::State& state, const std::vector<uint8_t>& code) {
    constexpr uint32_t kBatch = 1u << 20;
    if (!bench::load_guest_code(code.data(), code.size())) {
        state.SkipWithError("no machine");
        return;
    }
    uint64_t instructions = 0;
    for (auto _ : state) instructions += bench::run_guest(kBatch);
    VMn_Close();
    state.counters["time_per_instruction"] = benchmark::Counter(
        static_cast<double>(instructions), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > bench::kRandomCodeSize) bytes.resize(bench::kRandomCodeSize);
    return bytes;
}

std::vector<std::filesystem::path> vga_bios_images() {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/seabios", error)) {
        const std::string file = entry.path().filename().string();
        if (file.starts_with("vgabios-") && file.ends_with(".bin") && entry.is_regular_file())
            found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    static const std::vector<uint8_t> random = bench::random_code();
    benchmark::RegisterBenchmark("Disasm/random_1MiB", list_bytes, random)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Machine/random_1MiB", run_guest_code, random)->Unit(benchmark::kMillisecond);

    static std::vector<std::vector<uint8_t>> images;
    const auto paths = vga_bios_images();
    images.reserve(paths.size());
    for (const auto& path : paths) {
        images.push_back(read_file(path));
        if (images.back().empty()) continue;
        const std::string stem = path.stem().string();
        benchmark::RegisterBenchmark(("Disasm/" + stem).c_str(), list_bytes, images.back())
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("Machine/" + stem).c_str(), run_guest_code, images.back())
            ->Unit(benchmark::kMillisecond);
    }
    if (paths.empty()) std::fputs("no /usr/share/seabios/vgabios-*.bin: real-code cases skipped\n", stderr);
#ifdef X86_GUEST_DIR
    register_workload_benchmarks();
#else
    std::fputs("built without nasm: guest workload cases skipped\n", stderr);
#endif

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
