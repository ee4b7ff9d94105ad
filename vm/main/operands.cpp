// The rare operand forms, out of the listing's inline path.
#include "operands.h"

// The slow half of read(), taken when fewer than four bytes remain even if the field itself fits.
// With one byte 0x34 left, a width of 2 gives 0x0034. The position is a copy, so read() does the
// advancing.
uint32_t CodeStream::read_near_end(const uint8_t* data, uint64_t len, uint64_t pos,
                                   unsigned width) {
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        if (pos + i < len) v |= uint32_t(data[pos + i]) << (8 * i);
    return v;
}

void store_line_state(uint32_t f, uint32_t p, uint32_t ds, uint32_t as) {
    dsize = ds;
    adsize = as;
    if (!(f & F_PAR)) return;
    const unsigned placed = place_operands(f, p);
    // Agrees with the rotation in render_operands(): with one operand placed, the moffs descriptor
    // lands in slot 1, or in slot 0 under F_DIR.
    if (f & F_MOFFS) param[(placed + ((f & F_DIR) ? 1 : 0)) & 1] = as ? OPD_MOFFS32 : OPD_MOFFS16;
}

namespace operands_detail {

char* put_number_other_radix(char* out, uint32_t value, unsigned radix) {
    return text::put_number(out, value, radix);
}

Rendered put_sib_address(CodeStream s, char* out, const NameCells& names, unsigned mod,
                         unsigned radix) {
    const NameCell* const dword_registers = names.registers[OPD_GENERAL];
    const unsigned sib = s.read(1);
    const unsigned base = sib & 7, index = (sib >> 3) & 7, scale = sib >> 6;
    // Base 5 with mod 0 means no base register but a displacement, read here because put_memory()
    // appends one only for a nonzero mod.
    if (base == 5 && mod == 0)
        out = put_number(out, s.read(layout::direct_address_width(true)), radix);
    else
        out = put_cell(out, dword_registers[base * 3 + 2]);
    // Index 4 means no index, and the scale is then ignored. SIB byte 0x88 has scale 2, index 1
    // and base 0, giving eax+ecx*4.
    if (index != 4) {
        *out++ = '+';
        out = put_cell(out, dword_registers[index * 3 + 2]);
        if (scale) {
            *out++ = '*';
            out = text::put_number(out, 1u << scale, 10);
        }
    }
    return {out, s.pos};
}

Rendered put_direct_address(CodeStream s, char* out, const NameCells& names, unsigned mod,
                            uint32_t adsize, unsigned radix) {
    if (mod == 0) out = put_number(out, s.read(layout::direct_address_width(adsize != 0)), radix);
    else out = put_cell(out, names.registers[OPD_GENERAL][5 * 3 + 1 + adsize]);  // bp, ebp
    return {out, s.pos};
}

Rendered put_far_pointer(CodeStream s, char* out, uint32_t dsize, unsigned radix) {
    // The offset comes first in the stream but last in the text, so both fields are read before
    // either is written.
    const uint32_t offset = s.read(layout::far_offset_width(dsize));
    const uint32_t segment = s.read(layout::kSelectorBytes);
    out = put_number(out, segment, radix);
    *out++ = ':';
    return {put_number(out, offset, radix), s.pos};
}

Rendered put_two_immediates(CodeStream s, char* out, unsigned radix) {
    const uint32_t first = s.read(layout::kEnterFrameBytes);
    const uint32_t second = s.read(layout::kEnterLevelBytes);
    out = put_number(out, first, radix);
    *out++ = ',';
    return {put_number(out, second, radix), s.pos};
}

}  // namespace operands_detail
