// The listing's name tables, copied once into fixed 16-byte cells so that a line copies a name
// with one 16-byte store instead of a character loop. The texts stay those of names.h and of
// the opcode tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct alignas(16) NameCell {
    char text[15];
    uint8_t size;
};

struct NameCells {
    NameCell registers[8][24];  // regnamestab by class; classes without a table stay empty
    NameCell address[16];       // adnames; the two marker entries stay empty
    NameCell size_word[8];      // adsizenames
    NameCell prefix[16];        // prefixnames
};

// Where the cells of a register operand's names begin in NameCells::registers, in bytes, by
// the operand's descriptor (class in bits 0-2, number in bits 8-10): its 8-bit name there, the
// 16- and 32-bit names one and two cells on. One load in place of the index arithmetic.
inline constexpr auto kRegisterCellsOf = [] {
    struct {
        uint16_t offset[0x800];
    } t{};
    for (unsigned desc = 0; desc < 0x800; ++desc)
        t.offset[desc] = static_cast<uint16_t>(((desc & 7) * 24 + ((desc >> 8) & 7) * 3) * sizeof(NameCell));
    return t;
}();

// The cell of register operand `desc` at size `size_offset` (the size code times the size of
// a cell).
inline const NameCell& register_cell(const NameCells& names, uint32_t desc, uint32_t size_offset) {
    return *reinterpret_cast<const NameCell*>(reinterpret_cast<const char*>(names.registers) +
                                              kRegisterCellsOf.offset[desc & 0x7FF] + size_offset);
}

// Built from the name tables on first use; returns `listing_name_cells`.
const NameCells& name_cells();

// The cells themselves, once name_cells() has been called. The listing's loop names this object
// rather than a reference to it: its address is then a constant of the program and costs no
// register.
extern NameCells listing_name_cells;

// Writes the cell's text; stores 16 bytes, so the caller keeps that much room.
inline char* put_cell(char* out, const NameCell& cell) {
    std::memcpy(out, &cell, sizeof cell);
    return out + cell.size;
}

// The mnemonics of the opcode tables, each as it is written: as it stands (without F_MNEM)
// and with its size marker expanded for a word and for a dword operand size.
struct MnemonicCells {
    NameCell as_is;
    NameCell word;
    NameCell dword;
};

// Every mnemonic of the opcode tables, found by the address of its text. The texts of the
// tables lie close together in the program's constant data, so the distance of a text from the
// lowest one indexes a plain array: no hashing and no probing. A name that is not found (one the
// build did not meet, one too long for a cell, or one beyond the span) is left to the caller.
struct MnemonicIndex {
    static constexpr size_t kSpan = 64 * 1024;
    static constexpr unsigned kMaxNames = 1024;

    uintptr_t lowest;          // address of the lowest name text
    // Every name of the opcode tables has its cells: the names that a walk finds (which come
    // from those tables) need not be looked for with checks.
    bool complete;
    // By distance from `lowest`: the byte offset of the name's entry in `cells` (so that a find
    // needs no multiply), 0 for none.
    uint16_t cell_of[kSpan];
    MnemonicCells cells[kMaxNames];  // entry 0 is not used
    static_assert(sizeof cells - sizeof cells[0] <= UINT16_MAX, "the offsets of cell_of must fit");

    // The cells of a name of the opcode tables, when the index is `complete`.
    const MnemonicCells& of_table_name(const char* name) const {
        const uintptr_t distance = reinterpret_cast<uintptr_t>(name) - lowest;
        return *reinterpret_cast<const MnemonicCells*>(reinterpret_cast<const char*>(cells) +
                                                       cell_of[distance]);
    }

    const MnemonicCells* find(const char* name) const {
        const uintptr_t distance = reinterpret_cast<uintptr_t>(name) - lowest;
        if (distance >= kSpan) [[unlikely]] return nullptr;
        const unsigned offset = cell_of[distance];
        return offset ? reinterpret_cast<const MnemonicCells*>(
                            reinterpret_cast<const char*>(cells) + offset)
                      : nullptr;
    }
};

// Built from the opcode tables on first use; returns `listing_mnemonics`.
const MnemonicIndex& mnemonic_index();

// The index itself, once mnemonic_index() has been called (a named object for the reason of
// `listing_name_cells`).
extern MnemonicIndex listing_mnemonics;

// `name` with its size marker (*, #, $ or |) expanded for operand size `dsize` when `f` holds
// F_MNEM, as text without a terminator; the slow path of the mnemonic cells.
char* put_mnemonic_text(char* out, const char* name, uint32_t f, uint32_t dsize);
