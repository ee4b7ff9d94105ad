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
    // By distance from `lowest`: the byte offset of the name's entry in `cells` (so that a find
    // needs no multiply), 0 for none.
    uint16_t cell_of[kSpan];
    MnemonicCells cells[kMaxNames];  // entry 0 is not used
    static_assert(sizeof cells - sizeof cells[0] <= UINT16_MAX, "the offsets of cell_of must fit");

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
