// Where an instruction's bytes lie, in stream order: the prefixes and opcode bytes with the
// ModRM byte (what the walks read), then the SIB byte, the displacement (or the direct address
// of A0-A3), and at most two immediates. Every width is read off what the walk gathered (the
// row's flags, its operand descriptors and its operation) and the two sizes; no consumer keeps
// a rule of its own.
//
// The listing reads each field with the width function below as it renders it, the trace hook
// and x86run's trace take their length from read_instruction(), and the machine's handlers fetch
// their immediates with these widths, its calculators the displacements of their forms
// (tests/layout holds all of them, and Unicorn, to one length for every row).
#pragma once

#include <cstdint>

#include "optab.h"

// The processor's longest instruction, prefixes included.
inline constexpr uint32_t kMaxInstructionBytes = 15;

struct InstructionLayout {
    uint8_t walked = 0;        // prefixes, opcode bytes and the ModRM byte
    uint8_t sib = 0;           // 0 or 1
    uint8_t displacement = 0;  // 0, 1, 2 or 4: of the ModRM memory operand, or a direct address
    uint8_t immediate = 0;     // the first immediate (a far pointer's offset)
    uint8_t immediate2 = 0;    // the second (enter's nesting level, a far pointer's selector)

    constexpr uint32_t operand_bytes() const { return sib + displacement + immediate + immediate2; }
    constexpr uint32_t length() const { return walked + operand_bytes(); }
};

namespace layout {

// retn and retf release a count of bytes that is a word whatever the operand size; enter's
// frame size is a word and its nesting level a byte.
inline constexpr unsigned kReleaseCountBytes = 2;
inline constexpr unsigned kEnterFrameBytes = 2, kEnterLevelBytes = 1;
// A far pointer's selector, after its offset of the operand size.
inline constexpr unsigned kSelectorBytes = 2;

constexpr bool releases_stack(uint32_t op) { return op == RETN || op == RETF; }

// An immediate of the operand size (also a relative displacement: rows without F_D have size
// code 0 and a byte).
constexpr unsigned sized_immediate_width(uint32_t operand_size) { return 1u << operand_size; }

// The immediate of a row with F_IMM: none for the constant 1 of F_ONE, a byte with F_IMM8, the
// release count of retn/retf, else one of the operand size.
constexpr unsigned immediate_width(uint32_t f, uint32_t op, uint32_t operand_size) {
    if (f & F_ONE) return 0;
    if (f & F_IMM8) return 1;
    if (releases_stack(op)) return kReleaseCountBytes;
    return sized_immediate_width(operand_size);
}

// A far pointer's offset: a dword at operand size dword, else a word.
constexpr unsigned far_offset_width(uint32_t operand_size) { return operand_size == 2 ? 4 : 2; }

// The displacement of a ModRM memory operand with mod 1 or 2: a byte, or one of the address size.
constexpr unsigned displacement_width(uint32_t mod, bool address32) {
    return mod == 1 ? 1 : address32 ? 4 : 2;
}
// A direct address: mod 0 with r/m 6 (16-bit) or r/m 5 (32-bit), a SIB byte with base 5 and
// mod 0, and the address of A0-A3.
constexpr unsigned direct_address_width(bool address32) { return address32 ? 4 : 2; }

// The SIB byte and displacement of the ModRM memory operand `desc` (an OpDesc of kind memory) at
// the address size; `sib` is the byte after the walk, read only when the form has a SIB byte.
constexpr void memory_operand_layout(InstructionLayout& l, uint32_t desc, bool address32, uint8_t sib) {
    const uint32_t mod = desc & 3, rm = (desc >> 8) & 7;
    l.sib = address32 && rm == 4 ? 1 : 0;
    const bool direct = mod == 0 && (address32 ? rm == 5 || (rm == 4 && (sib & 7) == 5) : rm == 6);
    if (mod != 0) l.displacement = static_cast<uint8_t>(displacement_width(mod, address32));
    else if (direct) l.displacement = static_cast<uint8_t>(direct_address_width(address32));
}

// What follows the walked bytes of an instruction whose walk gathered `f`, `p` and `op`, at
// operand size `operand_size` and with 32-bit addresses or not; `next` is the byte after the
// walk (the SIB byte where there is one).
constexpr InstructionLayout operand_layout(uint32_t f, uint32_t p, uint32_t op, uint32_t operand_size,
                                           bool address32, uint8_t next) {
    InstructionLayout l;
    if ((p & 0xF0) == OPD_MEMORY) memory_operand_layout(l, p & 0xFFFF, address32, next);
    else if (f & F_MOFFS) l.displacement = static_cast<uint8_t>(direct_address_width(address32));
    if (f & F_IMM) {
        l.immediate = static_cast<uint8_t>(immediate_width(f, op, operand_size));
    } else if (f & F_FARPTR) {
        l.immediate = static_cast<uint8_t>(far_offset_width(operand_size));
        l.immediate2 = kSelectorBytes;
    } else if (f & F_IMM2) {
        l.immediate = kEnterFrameBytes;
        l.immediate2 = kEnterLevelBytes;
    }
    return l;
}

}  // namespace layout

// One instruction read in stream order: its walks (prefixes accumulate in the flags; a segment
// override replaces an earlier one, as the processor takes the last), then operand_layout().
// `byte_at(k)` is the k-th byte of the instruction; `sizes` the consumer's sizes by the flags'
// low three bits for its mode (decode_size_table). Reads at most kMaxInstructionBytes walked
// bytes; `complete` is false when they run out before an operation is decoded.
struct InstructionRead {
    Gathered walk;
    InstructionLayout layout;
    bool complete = false;
};

// `row_at(table, b)` is the row a consumer reads for byte b of a table: the table's own for the
// listing, the form a 386 runs for the machine (where the tables name none).
struct TableRow {
    constexpr const OpEntry& operator()(const OpEntry* table, uint32_t b) const { return table[b]; }
};
template <class ByteAt, class RowAt = TableRow>
constexpr InstructionRead read_instruction(ByteAt byte_at, const DecodeSizes* sizes, RowAt row_at = {}) {
    InstructionRead r;
    Gathered& g = r.walk;
    uint32_t used = 0;
    const OpEntry* table = nullptr;
    while (g.op == 0 && used < kMaxInstructionBytes) {
        table = mainoptab;
        g.params = 0;
        do {
            const OpEntry& e = row_at(table, byte_at(used++));
            if (e.flags & F_SEGMASK) g.flags &= ~F_SEGMASK;
            table = walk_step(g, e);
        } while (table && used < kMaxInstructionBytes);
    }
    r.complete = g.op != 0 && !table;
    if (r.complete) {
        const DecodeSizes s = sizes[g.flags & 7];
        r.layout = layout::operand_layout(g.flags, g.params, g.op, s.operand, s.address != 0, byte_at(used));
    }
    r.layout.walked = static_cast<uint8_t>(used);
    return r;
}
