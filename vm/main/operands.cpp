#include "operands.h"

#include "name_cells.h"
#include "names.h"
#include "optab.h"
#include "text.h"

namespace {

constexpr unsigned kRegisterKindMask = 0xF0;

bool is_register(uint32_t desc) { return (desc & kRegisterKindMask) == 0; }

// adsizenames entry for the size code in bits 27-30 (bit 27 sword, 28 word, 29 qword, 30 byte);
// -1 for code 0, which takes the size by dsize. Bit 28 wins over 27, 27 over 29; bit 30 with
// one of them doubles it (word->dword, sword->tword, qword->dqword).
constexpr int8_t size_word_of_code[16] = {
    -1, 3, 1, 1, 4, 3, 1, 1,  // without bit 30
    0,  5, 2, 2, 6, 5, 2, 2,  // with bit 30
};

// The register size shown for a register in `slot`, after the F_PAR1D/F_PAR2D overrides.
unsigned register_size(unsigned slot, uint32_t f) {
    switch (f & (F_PAR1D | F_PAR2D)) {
        case F_PAR1D | F_PAR2D: return slot == 1 ? 0 : dsize;
        case F_PAR1D: return slot == 0 ? 1 : dsize;
        case F_PAR2D: return slot == 1 ? 1 : dsize;
        default: return dsize;
    }
}

char* put_register(char* out, const NameCells& names, uint32_t desc, unsigned size) {
    return put_cell(out, names.registers[desc & 7][((desc >> 8) & 7) * 3 + size]);
}

char* put_sib_address(CodeStream& s, char* out, const NameCells& names, unsigned mod,
                      unsigned radix) {
    const NameCell* const dword_registers = names.registers[OPD_GENERAL];
    const unsigned sib = s.read(1);
    const unsigned base = sib & 7, index = (sib >> 3) & 7, scale = sib >> 6;
    if (base == 5 && mod == 0)
        out = text::put_number(out, s.read(4), radix);
    else
        out = put_cell(out, dword_registers[base * 3 + 2]);
    if (index != 4) {
        *out++ = '+';
        out = put_cell(out, dword_registers[index * 3 + 2]);
        if (scale) {
            *out++ = '*';
            out = text::put_number(out, 1u << scale, 10);
        }
    }
    return out;
}

// [size word][segment:][address+displacement]
char* put_memory(CodeStream& s, char* out, const NameCells& names, uint32_t desc, bool size_word,
                 int segment, unsigned radix) {
    const uint32_t f = flags;
    if (size_word) {
        const int code = size_word_of_code[(f & F_SIZEMASK) >> 27];
        out = put_cell(out, names.size_word[code < 0 ? dsize : static_cast<unsigned>(code)]);
    }
    if (segment >= 0) out = put_cell(out, names.prefix[segment]);
    *out++ = '[';

    const unsigned mod = desc & 0xF;
    const unsigned rm = (desc >> 8) & 7;
    const char* address = adnames[rm * 2 + adsize];
    if (address == AD_DIRECT) {
        if (mod == 0)
            out = text::put_number(out, s.read(adsize ? 4 : 2), radix);
        else
            out = put_cell(out, names.registers[OPD_GENERAL][5 * 3 + 1 + adsize]);  // bp, ebp
    } else if (address == AD_SIB) {
        out = put_sib_address(s, out, names, mod, radix);
    } else {
        out = put_cell(out, names.address[rm * 2 + adsize]);
    }

    if (mod == 1 || mod == 2) {
        *out++ = '+';
        out = text::put_number(out, s.read(mod == 1 ? 1 : (adsize ? 4 : 2)), radix);
    }
    *out++ = ']';
    return out;
}

uint32_t sign_extend(uint32_t value, unsigned width) {
    if (width == 1) return static_cast<uint32_t>(static_cast<int8_t>(value));
    if (width == 2) return static_cast<uint32_t>(static_cast<int16_t>(value));
    return value;
}

}  // namespace

char* render_operands(CodeStream& s, char* out, const NameCells& names, int segment,
                      unsigned radix) {
    const uint32_t f = flags;
    unsigned shown = 0;
    auto separator = [&] {
        if (shown++ != 0)
            *out++ = ',';
        else if (f & F_FAR)
            out = text::put(out, " far ");
        else
            *out++ = ' ';
    };

    if (f & F_PAR) {
        unsigned placed = place_operands();
        if (f & F_MOFFS) {
            const unsigned dir = (f & F_DIR) ? 1 : 0;
            param[(placed + dir) & 1] = adsize ? OPD_MOFFS32 : OPD_MOFFS16;
            ++placed;
        }
        const unsigned slots = placed < 2 ? placed : 2;
        for (unsigned i = 0; i < slots; ++i) {
            const uint32_t desc = param[i] & 0xFFFF;
            separator();
            if (is_register(desc)) {
                out = put_register(out, names, desc, register_size(i, f));
            } else {
                const bool size_word = placed == 1 || (placed == 2 && !is_register(param[i ^ 1])) ||
                                       (f & F_SIZEMASK) != 0;
                out = put_memory(s, out, names, desc, size_word, segment, radix);
            }
        }
    }

    if (f & F_CL) {
        separator();
        out = put_cell(out, names.registers[OPD_GENERAL][1 * 3 + 0]);  // cl
    }

    if (f & F_IMM) {
        uint32_t value = 1;
        if (!(f & F_ONE)) {
            const unsigned width = (f & F_IMM8) ? 1 : 1u << dsize;
            value = s.read(width);
            if (f & F_REL) value = sign_extend(value, width) + static_cast<uint32_t>(s.pos);
        }
        separator();
        out = text::put_number(out, value, radix);
    } else if (f & F_FARPTR) {
        const uint32_t offset = s.read(dsize == 2 ? 4 : 2);
        const uint32_t seg = s.read(2);
        separator();
        out = text::put_number(out, seg, radix);
        *out++ = ':';
        out = text::put_number(out, offset, radix);
    } else if (f & F_IMM2) {
        const uint32_t first = s.read(2);
        const uint32_t second = s.read(1);
        separator();
        out = text::put_number(out, first, radix);
        separator();
        out = text::put_number(out, second, radix);
    }
    return out;
}
