#include "name_cells.h"

#include "names.h"

namespace {

void fill(NameCell& cell, const char* text) {
    cell = NameCell{};
    if (!text || text == AD_DIRECT || text == AD_SIB) return;
    size_t n = std::strlen(text);
    if (n > sizeof cell.text) n = sizeof cell.text;  // every name is far shorter
    std::memcpy(cell.text, text, n);
    cell.size = static_cast<uint8_t>(n);
}

NameCells build() {
    NameCells cells{};
    for (unsigned cls = 0; cls < 8; ++cls)
        if (regnamestab[cls])
            for (unsigned i = 0; i < 24; ++i) fill(cells.registers[cls][i], regnamestab[cls][i]);
    for (unsigned i = 0; i < 16; ++i) fill(cells.address[i], adnames[i]);
    for (unsigned i = 0; i < 8; ++i) fill(cells.size_word[i], adsizenames[i]);
    for (unsigned i = 0; i < 16; ++i) fill(cells.prefix[i], prefixnames[i]);
    return cells;
}

}  // namespace

const NameCells& name_cells() {
    static const NameCells cells = build();
    return cells;
}
