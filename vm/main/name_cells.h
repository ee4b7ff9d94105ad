// The listing's name tables, copied once into fixed 16-byte cells so that a line copies a name
// with one 16-byte store instead of a character loop. The texts stay those of names.h and of
// the opcode tables.
#pragma once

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

// Built from the name tables on first use.
const NameCells& name_cells();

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

// Every mnemonic of the opcode tables, found by the address of its text. Open addressing over
// a power-of-two table; a name that is not found (one the build did not meet, or one too long
// for a cell) is left to the caller.
struct MnemonicIndex {
    static constexpr unsigned kSlots = 2048;
    static constexpr unsigned kMaxProbes = 8;
    static constexpr unsigned kMaxNames = 1024;

    const char* keys[kSlots];
    uint16_t cell[kSlots];
    MnemonicCells cells[kMaxNames];

    static unsigned slot_of(const char* name) {
        // Fibonacci hashing of the address; the low bits of a text address carry little.
        const uint64_t h = reinterpret_cast<uintptr_t>(name) * 0x9E3779B97F4A7C15ull;
        return static_cast<unsigned>(h >> 53);  // 11 bits: kSlots
    }

    const MnemonicCells* find(const char* name) const {
        unsigned slot = slot_of(name);
        for (unsigned probe = 0; probe < kMaxProbes; ++probe, slot = (slot + 1) % kSlots) {
            if (keys[slot] == name) return &cells[cell[slot]];
            if (!keys[slot]) return nullptr;
        }
        return nullptr;
    }
};

// Built from the opcode tables on first use.
const MnemonicIndex& mnemonic_index();

// `name` with its size marker (*, #, $ or |) expanded for operand size `dsize` when `f` holds
// F_MNEM, as text without a terminator; the slow path of the mnemonic cells.
char* put_mnemonic_text(char* out, const char* name, uint32_t f, uint32_t dsize);
