#include "disasm.h"

#include <bit>
#include <cstdio>

#include "name_cells.h"
#include "names.h"
#include "operands.h"
#include "optab.h"
#include "text.h"

namespace {

// The listing is built in place in one block and handed to the sink when the block is nearly
// full, so a line costs no call beyond its own text.
constexpr size_t kBlockSize = 64 * 1024;
// Room kept free before each loop pass: more than one pass can write (an offset, a name with
// " far ", three operands, the line end) plus the 16 bytes that a word store may spill.
constexpr size_t kPassReserve = 256;

char block[kBlockSize];

struct StdoutSink final : ListingSink {
    void write(const char* text, size_t size) override { std::fwrite(text, 1, size, stdout); }
};

constexpr int kNoSegment = -1;
constexpr unsigned kFirstLinePrefix = 6;  // prefix numbers 0-5 are segment overrides

// The name with its size marker (*, #, $ or |) expanded by dsize; only the first marker counts.
char* put_name(char* out, const char* nm, uint32_t f) {
    if (!(f & F_MNEM)) return text::put(out, nm);
    const bool dword = dsize == 2;
    char* const start = out;
    const char* p = nm;
    while (*p && *p != '*' && *p != '#' && *p != '$' && *p != '|') *out++ = *p++;
    switch (*p) {
        case '*': *out++ = dword ? 'd' : 'w'; return text::put(out, p + 1);
        case '#':
            if (!dword) return out;
            *out++ = 'd';
            return text::put(out, p + 1);
        case '$':
            if (dword) *out++ = 'e';
            return text::put(out, p + 1);
        case '|': return dword ? text::put(start, p + 1) : out;
        default: return out;
    }
}

}  // namespace

uint32_t Disasm(const uint8_t* data, uint32_t len, int mode) {
    StdoutSink sink;
    return Disasm(data, len, mode, sink);
}

uint32_t Disasm(const uint8_t* data, uint32_t len, int mode, ListingSink& sink) {
    const unsigned radix = valtype[0];
    const NameCells& names = name_cells();
    CodeStream s{data, len, 0};
    int segment = kNoSegment;
    bool line_open = false;
    char* out = block;

    while (s.pos < len) {
        if (static_cast<size_t>(block + kBlockSize - out) < kPassReserve) {
            sink.write(block, static_cast<size_t>(out - block));
            out = block;
        }
        const uint32_t start = static_cast<uint32_t>(s.pos);
        const unsigned used = walk(s);

        if (const uint32_t prefix = flags & F_PFXMASK) {
            const unsigned number = static_cast<unsigned>(std::countr_zero(prefix)) - 5;
            if (number < kFirstLinePrefix) {
                segment = static_cast<int>(number);
            } else {
                if (!line_open && mode) {
                    out = text::put_hex8_upper(out, start);
                    *out++ = ':';
                }
                out = put_cell(out, names.prefix[number]);
                *out++ = ' ';
                line_open = true;
            }
            flags &= F_DP | F_AP;
            continue;
        }

        if (!name) {
            // A one-byte walk keeps its flags: that is how 0x66 and 0x67 reach the next walk.
            if (used > 1) flags = 0;
            continue;
        }

        if (!line_open && mode) {
            out = text::put_hex8_upper(out, start);
            *out++ = ':';
        }
        dsize = operand_size();
        adsize = disasm_address_size();
        // dsize is final here (the operand bytes do not change it), so the name can go first.
        out = put_name(out, name, flags);
        out = render_operands(s, out, names, segment, radix);
        *out++ = '\n';

        flags = 0;
        segment = kNoSegment;
        line_open = false;
    }

    if (out != block) sink.write(block, static_cast<size_t>(out - block));
    return static_cast<uint32_t>(s.pos);
}
