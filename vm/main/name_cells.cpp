/*
 * Turns the name tables and the opcode mnemonics into fixed cells that a listing line can copy
 * whole. Each accessor fills its static object on the first call, so it must run before code reads
 * that object by name. Mnemonics are expanded in advance by the same routine that serves names
 * without a cell, so both paths give the same text.
 */
#include "name_cells.h"

#include "names.h"
#include "optab.h"

namespace {

void fill(NameCell& cell, const char* text, size_t n) {
    cell = NameCell{};
    if (n > sizeof cell.text) n = sizeof cell.text;  // every name is far shorter
    std::memcpy(cell.text, text, n);
    cell.size = static_cast<uint8_t>(n);
}

void fill(NameCell& cell, const char* text) {
    cell = NameCell{};
    // Markers are recognised by address, not by content; they and null entries keep size 0.
    if (!text || text == AD_DIRECT || text == AD_SIB) return;
    fill(cell, text, std::strlen(text));
}

void build(NameCells& cells) {
    cells = NameCells{};
    for (unsigned cls = 0; cls < 8; ++cls)
        if (regnamestab[cls])
            for (unsigned i = 0; i < 24; ++i) fill(cells.registers[cls][i], regnamestab[cls][i]);
    // Register cells above keep the table's order, number times 3 plus size code: register 2 at
    // size 1 is cell 7.
    for (unsigned i = 0; i < 16; ++i) fill(cells.address[i], adnames[i]);
    for (unsigned i = 0; i < 8; ++i) fill(cells.size_word[i], adsizenames[i]);
    for (unsigned i = 0; i < 16; ++i) fill(cells.prefix[i], prefixnames[i]);
}

// The expanded text of `name` for one variant, or false if it does not fit a cell.
bool fill_mnemonic(NameCell& cell, const char* name, uint32_t f, uint32_t dsize) {
    char text[64];
    // A marker gives way to at most one letter, so expansion never outgrows the name;
    // put_mnemonic_text itself checks no bounds.
    if (std::strlen(name) >= sizeof text / 2) return false;
    const size_t n = static_cast<size_t>(put_mnemonic_text(text, name, f, dsize) - text);
    if (n > sizeof cell.text) return false;
    fill(cell, text, n);
    return true;
}

void add(MnemonicIndex& index, unsigned& count, const char* name) {
    const uintptr_t distance = reinterpret_cast<uintptr_t>(name) - index.lowest;
    // A text shared by several opcodes keeps its first cells.
    if (distance >= MnemonicIndex::kSpan || index.cell_of[distance]) return;
    if (count == MnemonicIndex::kMaxNames) return;
    MnemonicCells& cells = index.cells[count];
    // The count advances only when all three variants fit, so the next name overwrites a failed
    // entry.
    if (!fill_mnemonic(cells.as_is, name, 0, 0) || !fill_mnemonic(cells.word, name, F_MNEM, 1) ||
        !fill_mnemonic(cells.dword, name, F_MNEM, 2))
        return;
    // With 48-byte entries the first name stores 48, leaving 0 to mean none.
    index.cell_of[distance] = static_cast<uint16_t>(count++ * sizeof(MnemonicCells));
}

void build_index(MnemonicIndex& index) {
    // Must be final before the first add, since stored distances count from it.
    index.lowest = UINTPTR_MAX;
    for (const NamedTable& t : optables)
        for (unsigned b = 0; b < 256; ++b)
            if (t.table[b].name && reinterpret_cast<uintptr_t>(t.table[b].name) < index.lowest)
                index.lowest = reinterpret_cast<uintptr_t>(t.table[b].name);
    unsigned count = 1;  // cell 0 means none
    for (const NamedTable& t : optables)
        for (unsigned b = 0; b < 256; ++b)
            if (t.table[b].name) add(index, count, t.table[b].name);
    // of_table_name checks nothing, so a single name without cells clears this.
    index.complete = true;
    for (const NamedTable& t : optables)
        for (unsigned b = 0; b < 256; ++b)
            if (t.table[b].name && !index.find(t.table[b].name)) index.complete = false;
}

}  // namespace

NameCells listing_name_cells;
MnemonicIndex listing_mnemonics;  // large: static storage, not the stack

const NameCells& name_cells() {
    static const bool built = (build(listing_name_cells), true);
    (void)built;
    return listing_name_cells;
}

const MnemonicIndex& mnemonic_index() {
    static const bool built = (build_index(listing_mnemonics), true);
    (void)built;
    return listing_mnemonics;
}

char* put_mnemonic_text(char* out, const char* nm, uint32_t f, uint32_t dsize) {
    const auto put = [](char* o, const char* s) {
        while (*s) *o++ = *s++;
        return o;
    };
    if (!(f & F_MNEM)) return put(out, nm);
    const bool dword = dsize == 2;
    char* const start = out;
    const char* p = nm;
    while (*p && *p != '*' && *p != '#' && *p != '$' && *p != '|') *out++ = *p++;
    // For word and dword, "x*" gives xw and xd, "x#" x and xd, "x$y" xy and xey.
    switch (*p) {
        case '*': *out++ = dword ? 'd' : 'w'; return put(out, p + 1);
        case '#':
            if (!dword) return out;
            *out++ = 'd';
            return put(out, p + 1);
        case '$':
            if (dword) *out++ = 'e';
            return put(out, p + 1);
        // The dword form replaces what was already copied: "a|b" gives a for word, b for dword.
        case '|': return dword ? put(start, p + 1) : out;
        default: return out;
    }
}
