// A byte source for the walk template: a fixed list of bytes that runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "optab.h"

struct ByteSource {
    std::vector<uint8_t> bytes;
    size_t pos = 0;

    bool more() const { return pos < bytes.size(); }
    uint8_t next_byte() { return bytes[pos++]; }
};

// What one walk over a fresh decode state collected.
struct WalkResult {
    unsigned used;
    const char* name;
    uint32_t flags;
    uint32_t params;
    uint32_t op;
    const OpEntry* stopped_in;  // curroptab after the walk: null unless the bytes ran out
};

inline WalkResult walk_fresh(std::vector<uint8_t> bytes) {
    ByteSource src{std::move(bytes)};
    flags = 0;
    const unsigned used = walk(src);
    return {used, name, flags, params, funcindex, curroptab};
}
