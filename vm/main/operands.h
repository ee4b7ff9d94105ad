// Operand rendering: what the walk collected (flags, params, dsize, adsize) plus the bytes the
// walk did not consume become the operand texts of one listing line.
//
// The common path is inline here and runs inside Disasm's loop; the rare forms (SIB bytes,
// direct addresses, far pointers, enter's two immediates, other radixes) are out of line in
// operands.cpp.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "layout.h"
#include "name_cells.h"
#include "names.h"
#include "optab.h"
#include "text.h"

// The instruction stream of one Disasm call. Operand bytes at or past `len` read as zero.
struct CodeStream {
    const uint8_t* data;
    uint64_t len;
    uint64_t pos;

    // A little-endian field of 1, 2 or 4 bytes, advancing past it.
    uint32_t read(unsigned width) {
        uint32_t v;
        if (pos + 4 <= len) {
            // Four bytes are there to load; keep the field's own.
            std::memcpy(&v, data + pos, 4);
            if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap32(v);
            v &= 0xFFFFFFFFu >> (32 - 8 * width);
        } else {
            v = read_near_end(data, len, pos, width);
        }
        pos += width;
        return v;
    }

    static uint32_t read_near_end(const uint8_t* data, uint64_t len, uint64_t pos, unsigned width);
};

namespace operands_detail {

inline constexpr uint32_t kAnyOperand = F_PAR | F_CL | F_IMM | F_FARPTR | F_IMM2;

inline bool is_register(uint32_t desc) { return (desc & 0xF0) == 0; }

// "%xh" for a value below 256 in the first bytes of a word to store, its length in the last
// (the byte after the text, which the next piece of text overwrites).
struct SmallHex {
    char text[4];
};
inline constexpr auto kSmallHex = [] {
    struct {
        SmallHex v[256];
    } t{};
    for (unsigned v = 0; v < 256; ++v) {
        char* p = t.v[v].text;
        if (v >= 16) *p++ = text::hex_digit(v >> 4, false);
        *p++ = text::hex_digit(v, false);
        *p = 'h';
        t.v[v].text[3] = static_cast<char>(v >= 16 ? 3 : 2);
    }
    return t;
}();

// A number as the listing writes it. Writes up to 16 bytes past the text.
char* put_number_other_radix(char* out, uint32_t value, unsigned radix);
inline char* put_number(char* out, uint32_t value, unsigned radix) {
    if (radix != 16) [[unlikely]]
        return put_number_other_radix(out, value, radix);
    if (value < 256) {
        uint32_t word;
        std::memcpy(&word, &kSmallHex.v[value], 4);
        std::memcpy(out, &word, 4);
        if constexpr (std::endian::native == std::endian::little) return out + (word >> 24);
        return out + (word & 0xFF);
    }
    return text::put_hex_fast(out, value);
}

// The rare operand forms, out of line. Each reads its bytes from a copy of the stream, with the
// widths of the instruction's layout, and returns where its text ends and where its bytes end;
// advance() moves the caller's stream on.
// (A stream passed by reference would have to live in memory on the common path too.)
struct Rendered {
    char* out;     // the end of the text written
    uint64_t pos;  // the stream position after the bytes read
};
Rendered put_sib_address(CodeStream s, char* out, const NameCells& names, unsigned mod,
                         unsigned radix);
Rendered put_direct_address(CodeStream s, char* out, const NameCells& names, unsigned mod,
                            uint32_t adsize, unsigned radix);
Rendered put_far_pointer(CodeStream s, char* out, uint32_t dsize, unsigned radix);
Rendered put_two_immediates(CodeStream s, char* out, unsigned radix);

// Moves `s` past the bytes a rare form read and returns the end of its text.
inline char* advance(CodeStream& s, Rendered r) {
    s.pos = r.pos;
    return r.out;
}

// adsizenames entry for the size code in bits 27-30 (bit 27 sword, 28 word, 29 qword, 30 byte);
// -1 for code 0, which takes the size by dsize. Bit 28 wins over 27, 27 over 29; bit 30 with
// one of them doubles it (word->dword, sword->tword, qword->dqword).
inline constexpr int8_t kSizeWordOfCode[16] = {
    -1, 3, 1, 1, 4, 3, 1, 1,  // without bit 30
    0,  5, 2, 2, 6, 5, 2, 2,  // with bit 30
};

// [size word][segment:][address+displacement], each field read with its layout width.
inline char* put_memory(CodeStream& s, char* out, const NameCells& names, uint32_t desc,
                        bool size_word, uint32_t f, uint32_t dsize, uint32_t adsize, int segment,
                        unsigned radix) {
    if (size_word) {
        const int code = kSizeWordOfCode[(f & F_SIZEMASK) >> 27];
        out = put_cell(out, names.size_word[code < 0 ? dsize : static_cast<unsigned>(code)]);
    }
    if (segment >= 0) out = put_cell(out, names.prefix[segment]);
    *out++ = '[';

    const unsigned mod = desc & 0xF;
    const unsigned index = ((desc >> 8) & 7) * 2 + adsize;
    // The two marker entries of adnames have empty cells.
    const NameCell& address = names.address[index];
    if (address.size != 0) [[likely]]
        out = put_cell(out, address);
    else if (adnames[index] == AD_SIB)
        out = advance(s, put_sib_address(s, out, names, mod, radix));
    else if (adnames[index] == AD_DIRECT)
        out = advance(s, put_direct_address(s, out, names, mod, adsize, radix));

    if (mod != 0) {
        *out++ = '+';
        out = put_number(out, s.read(layout::displacement_width(mod, adsize != 0)), radix);
    }
    *out++ = ']';
    return out;
}

}  // namespace operands_detail

// The decode state of a listed line as the walk, the sizes and the operand placement leave it
// in the globals (`dsize`, `adsize`, `param`). The listing stores it once, for its last line.
void store_line_state(uint32_t f, uint32_t p, uint32_t ds, uint32_t as);

// The flag bits that decide the operand texts.
inline constexpr uint32_t kOperandFlags = F_PAR | F_CP | F_DIR | F_REL | F_IMM | F_IMM8 | F_IMM2 |
                                          F_FARPTR | F_MOFFS | F_ONE | F_CL | F_PAR1D | F_PAR2D |
                                          F_FAR | F_SIZEMASK;
static_assert((operands_detail::kAnyOperand & ~kOperandFlags) == 0);
// `kPlan` for render_operands(): the flags are known only at run time.
inline constexpr uint32_t kAnyPlan = UINT32_MAX;

// Writes the operands of the current instruction: nothing when it has none, otherwise " "
// (" far " with F_FAR) and the operand texts separated by commas. `f`, `p`, `ds` and `as` are
// the walk's flags and operands and the sizes, as the caller holds them (they equal the globals
// `flags`, `params`, `dsize`, `adsize`); `last_row` is the row that ended the walk; `segment` is
// the pending segment override (0-5) or -1; `radix` that of every number. Returns the end of the text; may store up to 16 bytes
// past it.
//
// The decode state comes in as values and none of it is stored here (see store_line_state()):
// the text is written through a char pointer, which may alias any global.
//
// With `kPlan` other than kAnyPlan the caller has found `f & kOperandFlags` equal to `kPlan`:
// every flag test then folds to a constant and the line runs only its own steps.
//
// Every byte after the walk is read with the width that layout.h gives its field.
template <uint32_t kPlan>
[[gnu::always_inline]] inline char* render_operands(CodeStream& s, char* out,
                                                   const NameCells& names, uint32_t f,
                                                   uint32_t p, const OpEntry* last_row, uint32_t ds,
                                                   uint32_t as, int segment, unsigned radix) {
    using namespace operands_detail;
    static_assert(kPlan == kAnyPlan || (kPlan & ~kOperandFlags) == 0);
    if constexpr (kPlan != kAnyPlan) f = kPlan;
    if (!(f & kAnyOperand)) return out;

    if (f & F_FAR) {
        std::memcpy(out, " far    ", 8);
        out += 5;
    } else {
        *out++ = ' ';
    }
    // Before every operand but the first: a comma. (Counted, not judged by the text: a
    // register name can be empty.)
    unsigned shown = 0;
    const auto comma = [&out, &shown]() __attribute__((always_inline)) {
        *out = ',';
        out += shown != 0;
        shown = 1;
    };

    if (f & F_PAR) {
        // The slots as place_operands() fills them, in locals (the caller stores `param`):
        // the r/m half goes to slot F_DIR, the reg half to the other. A slot not placed is
        // never shown.
        unsigned placed = (f & F_CP) ? 2 : 1;
        uint32_t halves = (f & F_CP) ? p : p & 0xFFFF;  // r/m half low, reg half high
        if (f & F_MOFFS) [[unlikely]] {
            const uint32_t moffs = as ? OPD_MOFFS32 : OPD_MOFFS16;
            halves = placed == 1 ? halves | moffs << 16 : (halves & 0xFFFF0000u) | moffs;
            ++placed;
        }
        // F_DIR (bit 14) swaps the halves: a rotation by 16 or by 0, without a branch.
        static_assert(F_DIR >> 10 == 16);
        halves = std::rotr(halves, (f & F_DIR) >> 10);
        // At most two slots are shown (a third placed operand has no slot).
        const uint32_t desc0 = halves & 0xFFFF;
        const uint32_t desc1 = halves >> 16;
        // Register sizes by slot: F_PAR1D and F_PAR2D override dsize.
        unsigned size0 = ds, size1 = ds;
        if (f & (F_PAR1D | F_PAR2D)) [[unlikely]] {
            if ((f & (F_PAR1D | F_PAR2D)) == (F_PAR1D | F_PAR2D))
                size1 = 0;
            else if (f & F_PAR1D)
                size0 = 1;
            else
                size1 = 1;
        }
        // A memory operand shows its size word when no register stands beside it to give the
        // size, and always when the row has a size code.
        const auto put_slot = [&](uint32_t desc, unsigned size,
                                  uint32_t other) __attribute__((always_inline)) {
            if (is_register(desc))
                return put_cell(out, register_cell(names, desc, size * sizeof(NameCell)));
            const bool size_word = placed == 1 || (placed == 2 && !is_register(other)) ||
                                   (f & F_SIZEMASK) != 0;
            return put_memory(s, out, names, desc, size_word, f, ds, as, segment, radix);
        };
        out = put_slot(desc0, size0, desc1);
        shown = 1;
        if (placed >= 2) {
            *out++ = ',';
            out = put_slot(desc1, size1, desc0);
        }
    }

    if (f & F_CL) {
        comma();
        out = put_cell(out, names.registers[OPD_GENERAL][1 * 3 + 0]);  // cl
    }

    if (f & F_IMM) {
        comma();
        if (f & F_ONE) {
            out = put_number(out, 1, radix);
        } else {
            // An operation with an immediate and no ModRM byte is named by the row that ended
            // its walk (retn, retf); a ModRM form's row may name none, and its width needs none.
            const unsigned width = layout::immediate_width(f, last_row->op, ds);
            uint32_t value = s.read(width);
            if (f & F_REL) {
                // Sign-extend from the width read; the target is relative to the next instruction.
                const unsigned unused = 32 - 8 * width;
                value = static_cast<uint32_t>(static_cast<int32_t>(value << unused) >> unused) +
                        static_cast<uint32_t>(s.pos);
            }
            out = put_number(out, value, radix);
        }
    } else if (f & F_FARPTR) {
        comma();
        out = advance(s, put_far_pointer(s, out, ds, radix));
    } else if (f & F_IMM2) {
        comma();
        out = advance(s, put_two_immediates(s, out, radix));
    }
    return out;
}
