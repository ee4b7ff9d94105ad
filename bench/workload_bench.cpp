// The guest workloads as benchmarks: each whole workload from a fresh machine to its hlt,
// reported in guest instructions per second, and a short call on a warm machine, reported in
// time per call.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "guest_run.h"
#include "workload_models.h"
#include "workload_bench.h"

namespace {

// Far beyond any workload's own count (about 3 million each): a run that does not halt by then
// is reported as an error rather than timed.
constexpr uint64_t kBudget = 20'000'000;

std::vector<uint8_t> guest_binary(const char* name) {
    return bench::read_binary(std::string(X86_GUEST_DIR) + "/" + name + ".bin");
}

// Each iteration runs the workload once from its start; the machine is set up anew outside the
// timing, since every workload leaves its memory changed. A run whose count is not the host
// model's (guest_workloads_test says why) is reported as an error: its speed would mean nothing.
void run_workload(benchmark::State& state, const char* name, bench::InstructionCount expected) {
    const std::vector<uint8_t> code = guest_binary(name);
    uint64_t instructions = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool loaded = bench::load_guest(code);
        state.ResumeTiming();
        if (!loaded) {
            state.SkipWithError("no binary or no machine");
            break;
        }
        if (!bench::run_to_hlt(kBudget)) {
            state.SkipWithError("no hlt within the budget");
            break;
        }
        if (tsc < expected.instructions || tsc > expected.instructions + expected.rep_instructions) {
            state.SkipWithError("instruction count differs from the host model");
            break;
        }
        instructions += tsc;  // a fresh machine counts from 0
    }
    VMn_Close();
    state.counters["instructions"] = benchmark::Counter(
        static_cast<double>(instructions), benchmark::Counter::kAvgIterations);
    state.counters["instructions_per_second"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}

// The routine of call.asm over 330 bytes, about 2,000 instructions: the machine and the bytes
// stay in place, and each call sets the registers and runs to the hlt.
void short_call(benchmark::State& state) {
    constexpr uint16_t kLength = 330;
    std::vector<uint8_t> data(kLength);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(11 + 37 * k);
    const bench::CallResult expected = bench::call_model(data);
    if (!bench::load_guest(guest_binary("call"))) {
        state.SkipWithError("no binary or no machine");
        return;
    }
    std::copy(data.begin(), data.end(), vmmemaddr + 0x20000);
    uint64_t instructions = 0;
    for (auto _ : state) {
        cpusregs[3] = 0x2000;
        cpuregs[1] = kLength;
        cpuregs[6] = 0;
        const uint64_t before = tsc;
        if (!bench::run_to_hlt(kBudget) || (cpuregs[3] & 0xFFFF) != expected.bx) {
            state.SkipWithError("no hlt within the budget, or a wrong checksum");
            break;
        }
        instructions += tsc - before;
    }
    VMn_Close();
    state.counters["instructions"] = benchmark::Counter(
        static_cast<double>(instructions), benchmark::Counter::kAvgIterations);
    state.counters["time_per_instruction"] = benchmark::Counter(
        static_cast<double>(instructions), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

void register_workload_benchmarks() {
    const std::pair<const char*, bench::InstructionCount> workloads[] = {
        {"alu", bench::alu_model().count},
        {"strings", bench::strings_model().count},
        {"sieve", bench::sieve_model().count},
    };
    for (const auto& [name, count] : workloads)
        benchmark::RegisterBenchmark((std::string("Workload/") + name).c_str(), run_workload, name, count)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Workload/short_call_warm", short_call)->Unit(benchmark::kMicrosecond);
}
