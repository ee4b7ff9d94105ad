// What each guest workload of bench/guest must leave behind, computed on the host: the same
// arithmetic for the register loop and the checksums, a host sieve for the prime counts. Each
// also counts the guest instructions of its run, hlt included, with every iteration of a rep
// string instruction one instruction; `rep_instructions` is how many rep instructions the run
// executes (a core may count each once more, when its count runs out).
//
// The constants repeat those of the .asm sources; a change to one side alone fails the test.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace bench {

struct InstructionCount {
    uint64_t instructions = 0;
    uint64_t rep_instructions = 0;
};

// alu.asm: the eight registers at the hlt, in cpuregs order (eax, ecx, edx, ebx, esp, ebp,
// esi, edi).
struct AluResult {
    std::array<uint32_t, 8> regs{};
    InstructionCount count;
};
AluResult alu_model();

// strings.asm: the checksum dx:bx and the buffer at 2000:0000.
constexpr uint32_t kStringsBuffer = 0x20000;
struct StringsResult {
    uint16_t bx = 0;
    uint16_t dx = 0;
    std::vector<uint8_t> buffer;
    InstructionCount count;
};
StringsResult strings_model();

// sieve.asm: the number of primes below each limit (words at 0050:0000) and their sum (ax).
constexpr uint32_t kSieveResults = 0x500;
struct SieveResult {
    std::vector<uint16_t> counts;
    uint16_t total = 0;
    InstructionCount count;
};
SieveResult sieve_model();

// call.asm over `bytes`: bl the sum of the bytes, bh the sum of the sums, both end-around.
struct CallResult {
    uint16_t bx = 0;
    InstructionCount count;
};
CallResult call_model(const std::vector<uint8_t>& bytes);

}  // namespace bench
