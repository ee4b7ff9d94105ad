/*
 * Each fill or copy turns its count into whole 32-bit units and a remainder, runs the bulk through
 * fill32 or copy32, and finishes the remainder with the pointers those helpers have advanced. The
 * bulk must therefore run before the tail. A count of zero touches no memory.
 */
#include "block.h"

#include <cstring>

namespace {

// One unit at a time through a local value: unaligned addresses are fine, and overlapping
// blocks behave as a forward copy unit by unit (each unit is read whole before it is written).
template <class Unit>
inline void store(unsigned char* at, Unit value) { std::memcpy(at, &value, sizeof value); }

template <class Unit>
inline Unit load(const unsigned char* at) {
    Unit value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Takes d by reference and leaves it just past the last unit written, which is where the caller's
// tail begins.
void fill32(unsigned char*& d, uint32_t pattern, uint32_t units) {
    for (uint32_t i = 0; i < units; ++i, d += 4) store<uint32_t>(d, pattern);
}

// Advances both pointers past the copied part, so a caller's tail loop continues from them without
// recomputing an offset.
void copy32(const unsigned char*& s, unsigned char*& d, uint32_t units) {
    for (uint32_t i = 0; i < units; ++i, s += 4, d += 4) store<uint32_t>(d, load<uint32_t>(s));
}

}  // namespace

void _memsetb(void* destination, uint32_t value, uint32_t count) {
    auto* d = static_cast<unsigned char*>(destination);
    // Masking first keeps higher bits of value out of the product: 0x1AB becomes 0xAB, then
    // 0xABABABAB.
    const uint32_t pattern = (value & 0xFF) * 0x01010101u;
    fill32(d, pattern, count / 4);
    for (uint32_t i = 0; i < count % 4; ++i) *d++ = static_cast<unsigned char>(value);
}

void _memsetw(void* destination, uint32_t value, uint32_t count) {
    auto* d = static_cast<unsigned char*>(destination);
    const uint32_t pattern = (value & 0xFFFF) * 0x00010001u;
    fill32(d, pattern, count / 2);
    // An odd count leaves one word; with count 5, fill32 has written two units and d stands 8
    // bytes in.
    if (count % 2) store<uint16_t>(d, static_cast<uint16_t>(value));
}

void _memsetd(void* destination, uint32_t value, uint32_t count) {
    auto* d = static_cast<unsigned char*>(destination);
    fill32(d, value, count);
}

void _memcpyb(const void* source, void* destination, uint32_t count) {
    auto* s = static_cast<const unsigned char*>(source);
    auto* d = static_cast<unsigned char*>(destination);
    // A count of 7 moves one 32-bit unit, then three single bytes.
    copy32(s, d, count / 4);
    for (uint32_t i = 0; i < count % 4; ++i) *d++ = *s++;
}

void _memcpyw(const void* source, void* destination, uint32_t count) {
    auto* s = static_cast<const unsigned char*>(source);
    auto* d = static_cast<unsigned char*>(destination);
    copy32(s, d, count / 2);
    if (count % 2) store<uint16_t>(d, load<uint16_t>(s));
}

void _memcpyd(const void* source, void* destination, uint32_t count) {
    auto* s = static_cast<const unsigned char*>(source);
    auto* d = static_cast<unsigned char*>(destination);
    copy32(s, d, count);
}
