// Decoded instructions, kept so that the loop walks the tables once per instruction it meets
// rather than once per execution.
//
// A decode is a pure function of the bytes the walk reads and of the mode: everything the loop
// derives from it (the flags and operands the walk gathered, the placed operand slots, the two
// sizes, the calculator of the memory operand and the handler) is kept with the bytes it came
// from. An instruction is found again by the cs:ip it was decoded at, and before it is used its
// bytes are compared with the bytes now at cs:ip. So nothing needs to be told when guest memory
// changes, whoever changes it (guest code writing over itself, a device, the embedder between
// two runs): changed bytes are simply decoded again. Only a change of mode empties the cache.
//
// What the walk does not read (SIB, displacement, immediates) is not kept; the calculators and
// handlers fetch it from the stream as before.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "core.h"

struct DecodedInstruction {
    uint64_t key;    // key_of(segment_key(cs), ip); 0 in an empty entry, which no cs:ip matches
    uint64_t bytes;  // the bytes the walk read in memory order, the rest 0
    uint64_t mask;   // 0xFF over each of them
    // The memory operand's calculator (or the direct-address fetch of A0-A3); null without one.
    AddrCalc resolve;
    Handler handler;
    uint32_t flags, params, op;
    uint32_t param[2];
    uint8_t length;  // bytes the walk read, prefixes included
    uint8_t operand_size, address_size;
};
static_assert(sizeof(DecodedInstruction) <= 64, "an entry fills one cache line at most");

namespace decoded {

// The walked bytes are compared as one 8-byte word: longer walks (prefix runs) are decoded each
// time; and the word must lie inside the code segment, so nothing is kept past ip FFF8.
inline constexpr uint32_t kMaxKeptLength = 8;
inline constexpr uint32_t kLastKeptIp = 0x10000 - kMaxKeptLength;

inline constexpr uint32_t kEntries = 4096;

inline constexpr uint64_t kKept = uint64_t{1} << 32;
inline uint64_t segment_key(uint32_t cs) { return kKept | (cs << 16); }
inline uint64_t key_of(uint64_t segment_key, uint32_t ip16) { return segment_key | ip16; }

// The eight bytes at `code`, in memory order.
inline uint64_t word_at(const uint8_t* code) {
    uint64_t w;
    std::memcpy(&w, code, sizeof w);
    return w;
}

inline uint64_t mask_of(uint32_t length) {
    uint8_t ones[kMaxKeptLength] = {};
    std::memset(ones, 0xFF, length);
    return word_at(ones);
}

}  // namespace decoded
