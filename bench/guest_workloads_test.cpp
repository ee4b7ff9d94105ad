// Each guest workload of bench/guest run to its hlt in a fresh machine: its result must be what
// the host computes, and its instruction count what the host's model of its loops counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest_run.h"
#include "workload_models.h"

namespace {

std::vector<uint8_t> binary(const char* name) {
    return bench::read_binary(std::string(X86_GUEST_DIR) + "/" + name + ".bin");
}

// Loads `name` into a fresh machine and runs it to its hlt, with room for a few times its
// expected count before the run is called off.
void run_workload(const char* name, const bench::InstructionCount& expected) {
    const std::vector<uint8_t> code = binary(name);
    ASSERT_FALSE(code.empty()) << "no " << name << ".bin in " << X86_GUEST_DIR;
    ASSERT_TRUE(bench::load_guest(code));
    ASSERT_TRUE(bench::run_to_hlt(4 * expected.instructions)) << name << " ran " << tsc << " instructions without reaching its hlt";
}

// Every instruction counts once, hlt too, and a rep string instruction once per iteration; a
// core may count a rep instruction once more as its count runs out.
void expect_count(const bench::InstructionCount& expected) {
    EXPECT_GE(tsc, expected.instructions);
    EXPECT_LE(tsc, expected.instructions + expected.rep_instructions);
}

TEST(GuestWorkloads, RegisterLoopLeavesTheHostsRegisters) {
    const bench::AluResult expected = bench::alu_model();
    run_workload("alu", expected.count);
    static const char* const names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(cpuregs[k], expected.regs[k]) << names[k] << std::hex << ": " << cpuregs[k] << " for " << expected.regs[k];
    expect_count(expected.count);
    VMn_Close();
}

TEST(GuestWorkloads, StringCopiesAndChecksumMatchTheHost) {
    const bench::StringsResult expected = bench::strings_model();
    run_workload("strings", expected.count);
    EXPECT_EQ(cpuregs[3] & 0xFFFF, expected.bx);
    EXPECT_EQ(cpuregs[2] & 0xFFFF, expected.dx);
    const std::vector<uint8_t> buffer(vmmemaddr + bench::kStringsBuffer,
                                      vmmemaddr + bench::kStringsBuffer + expected.buffer.size());
    EXPECT_EQ(buffer, expected.buffer);
    expect_count(expected.count);
    VMn_Close();
}

TEST(GuestWorkloads, SieveCountsThePrimesBelowEachLimit) {
    const bench::SieveResult expected = bench::sieve_model();
    run_workload("sieve", expected.count);
    for (size_t k = 0; k < expected.counts.size(); ++k) {
        const uint8_t* word = vmmemaddr + bench::kSieveResults + 2 * k;
        EXPECT_EQ(word[0] | word[1] << 8, expected.counts[k]) << "limit " << k;
    }
    EXPECT_EQ(cpuregs[0] & 0xFFFF, expected.total);
    expect_count(expected.count);
    VMn_Close();
}

// The short call as the benchmark makes it: one machine, the routine left in place, only the
// registers and the data set anew for each call. Lengths and bytes vary so that a stale
// register or a sum without its end-around carry shows.
TEST(GuestWorkloads, ShortCallRepeatsOnAWarmMachine) {
    const std::vector<uint8_t> code = binary("call");
    ASSERT_FALSE(code.empty()) << "no call.bin in " << X86_GUEST_DIR;
    ASSERT_TRUE(bench::load_guest(code));
    struct Case {
        uint16_t length;
        uint8_t first, step;
    };
    const Case cases[] = {{1, 0x7F, 0}, {330, 11, 37}, {300, 0xFF, 0}, {2, 0xFF, 1}, {4000, 3, 201}};
    for (const Case& c : cases) {
        std::vector<uint8_t> data(c.length);
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(c.first + k * c.step);
        std::copy(data.begin(), data.end(), vmmemaddr + 0x20000);
        const bench::CallResult expected = bench::call_model(data);
        cpusregs[3] = 0x2000;
        cpuregs[1] = c.length;
        cpuregs[3] = 0xFFFF;  // the routine must clear its sums itself
        cpuregs[6] = 0;
        const uint64_t before = tsc;
        ASSERT_TRUE(bench::run_to_hlt(4 * expected.count.instructions)) << "length " << c.length;
        EXPECT_EQ(cpuregs[3] & 0xFFFF, expected.bx) << "length " << c.length;
        EXPECT_EQ(tsc - before, expected.count.instructions) << "length " << c.length;
    }
    VMn_Close();
}

}  // namespace
