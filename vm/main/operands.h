// Operand rendering: what the walk collected (flags, params, dsize, adsize) plus the bytes the
// walk did not consume become the operand texts of one listing line.
#pragma once

#include <cstdint>

struct NameCells;

// The instruction stream of one Disasm call. Operand bytes at or past `len` read as zero.
struct CodeStream {
    const uint8_t* data;
    uint64_t len;
    uint64_t pos;

    // The walk's byte source: it asks more() before every next_byte().
    bool more() const { return pos < len; }
    uint8_t next_byte() { return data[pos++]; }

    // A little-endian field of 1, 2 or 4 bytes, advancing past it.
    uint32_t read(unsigned width) {
        uint32_t v;
        if (pos <= len && len - pos >= width) {
            const uint8_t* p = data + pos;
            v = p[0];
            if (width >= 2) v |= uint32_t(p[1]) << 8;
            if (width == 4) v |= uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        } else {
            v = 0;
            for (unsigned i = 0; i < width; ++i)
                if (pos + i < len) v |= uint32_t(data[pos + i]) << (8 * i);
        }
        pos += width;
        return v;
    }
};

// Writes the operands of the current instruction: nothing when it has none, otherwise " "
// (" far " with F_FAR) and the operand texts separated by commas. `segment` is the pending
// segment override (0-5) or -1; `radix` that of every number. Returns the end of the text;
// may store up to 16 bytes past it.
char* render_operands(CodeStream& stream, char* out, const NameCells& names, int segment,
                      unsigned radix);
