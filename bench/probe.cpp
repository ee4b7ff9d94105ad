// x86probe: one plain run of the listing or of the machine loop, for instruction counts under
// callgrind (bench/compare.sh), where a benchmark's repetitions would only get in the way.
//
//   x86probe random FILE        writes the benchmarks' seeded random 1 MiB to FILE
//   x86probe list FILE          lists FILE (its first 1 MiB), dropping the text; prints the
//                               number of bytes of the listing
//   x86probe run FILE COUNT     runs COUNT instructions of FILE's bytes as guest code; prints
//                               the count of instructions the loop dispatched and a digest
//                               of the machine state after them (a change of the loop must
//                               leave it as it was)
//   x86probe workload FILE      runs FILE, a guest workload of bench/guest, from 1000:0000 of
//                               a fresh machine to its hlt (at most 100,000,000 instructions);
//                               prints the count of instructions, whether it halted, and for
//                               alu, strings and sieve whether the count is the host model's;
//                               fails unless it halted with that count
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "disasm.h"
#include "guest_code.h"
#include "guest_run.h"
#include "random_code.h"
#include "workload_models.h"

namespace {

// Drops the listing: under callgrind the count is then the listing's own work. The line count
// comes from x86vm's output of the same file.
struct NullSink final : ListingSink {
    size_t bytes = 0;
    void write(const char*, size_t size) override { bytes += size; }
};

bool read_file(const char* path, std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    bytes.resize(bench::kRandomCodeSize);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

int usage() {
    std::fputs("usage: x86probe random FILE | list FILE | run FILE COUNT | workload FILE\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string what = argv[1];
    const char* const path = argv[2];

    if (what == "random" && argc == 3) {
        const std::vector<uint8_t> bytes = bench::random_code();
        FILE* f = std::fopen(path, "wb");
        const bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (f && std::fclose(f) != 0) return 1;
        return ok ? 0 : 1;
    }

    if (what == "workload" && argc == 3) {
        if (!bench::load_guest(bench::read_binary(path))) {
            std::fprintf(stderr, "x86probe: cannot load '%s' (missing, empty or over 64 KiB)\n", path);
            return 1;
        }
        const bool halted = bench::run_to_hlt(100'000'000);
        const uint64_t done = tsc;
        VMn_Close();
        std::printf("instructions %llu\n", static_cast<unsigned long long>(done));
        std::printf("halted %d\n", halted ? 1 : 0);
        const std::string stem = std::filesystem::path(path).stem().string();
        bench::InstructionCount model;
        if (stem == "alu") model = bench::alu_model().count;
        if (stem == "strings") model = bench::strings_model().count;
        if (stem == "sieve") model = bench::sieve_model().count;
        if (model.instructions == 0) return halted ? 0 : 1;
        const bool as_modelled =
            done >= model.instructions && done <= model.instructions + model.rep_instructions;
        std::printf("as modelled %d (host model %llu)\n", as_modelled ? 1 : 0,
                    static_cast<unsigned long long>(model.instructions));
        return halted && as_modelled ? 0 : 1;
    }

    std::vector<uint8_t> bytes;
    if (!read_file(path, bytes)) {
        std::fprintf(stderr, "x86probe: cannot read '%s'\n", path);
        return 1;
    }

    if (what == "list" && argc == 3) {
        NullSink sink;
        flags = 0;
        Disasm(bytes.data(), static_cast<uint32_t>(bytes.size()), 1, sink);
        std::printf("listing bytes %zu\n", sink.bytes);
        return 0;
    }

    if (what == "run" && argc == 4) {
        const long count = std::strtol(argv[3], nullptr, 10);
        if (count < 1 || count > 0x7FFFFFFF) return usage();
        if (!bench::load_guest_code(bytes.data(), bytes.size())) {
            std::fputs("x86probe: no machine (empty file or no memory)\n", stderr);
            return 1;
        }
        const uint64_t done = bench::run_guest(static_cast<uint32_t>(count));
        const uint64_t digest = bench::machine_digest();
        VMn_Close();
        std::printf("instructions %llu\n", static_cast<unsigned long long>(done));
        std::printf("state digest %016llx\n", static_cast<unsigned long long>(digest));
        return 0;
    }
    return usage();
}
