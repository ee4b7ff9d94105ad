// The listing's name tables, copied once into fixed 16-byte cells so that a line copies a name
// with one 16-byte store instead of a character loop. The texts stay those of names.h.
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
