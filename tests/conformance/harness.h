// One recorded test run through the embedding interface, and its outcome compared with the
// recorded final state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "moo.h"

namespace harness {

// The longest run a test may take: a rep string form with cx = FFFF counts one instruction per
// iteration. Without a rep prefix a test is one instruction and the hlt, so a run far longer
// than that has run away and is stopped early.
constexpr uint64_t rep_instruction_limit = 300000;
constexpr uint64_t instruction_limit = 1000;
uint64_t instruction_limit_of(const moo::test& t);

// Guest memory large enough for the recorded 286, which reaches 10FFEF in real mode.
constexpr uint32_t memory_size = 0x110000;

// Sets up the machine once: memory, a host hook after every instruction, one device that
// claims every port. Returns false with a message when the machine refuses.
bool init(std::string& error);
void close();

struct outcome {
    bool halted = false;
    bool hit_limit = false;
    uint64_t limit = 0;
    uint32_t regs[8]{};   // eax, ecx, edx, ebx, esp, ebp, esi, edi
    uint16_t sregs[6]{};  // es, cs, ss, ds, fs, gs
    uint32_t eip = 0;
    uint32_t eflags = 0;
    std::vector<uint16_t> read_ports;    // in the order the machine read them, one per byte
    std::vector<moo::port_byte> writes;  // likewise
};

// Loads the test's initial state (memory must be clean), runs until hlt or its limit, and
// records the machine state. The recorded port reads are served in bus order.
outcome run(const moo::test& t, const std::vector<moo::port_byte>& recorded_reads);

// Every difference between the recorded final state and the machine's, one line each:
// registers, flag bits under `flags_mask` (bits 12-15 are never compared), memory bytes and
// port traffic. Memory is then made clean again: the test's bytes and everything written in
// the 64 KiB windows of the segments in play, and all of memory after a run that did not halt.
std::vector<std::string> compare_and_clean(const moo::test& t, uint16_t flags_mask, const outcome& o,
                                           const moo::port_traffic& recorded);

// Bytes left non-zero anywhere in guest memory, which are then cleared: writes that fell
// outside every window compare_and_clean looks at.
uint32_t sweep_memory();

// The initial state in one line of registers, and the initial memory bytes.
std::string describe_initial(const moo::test& t);

}  // namespace harness
