// The frame of every table generator: a tool lists its rules, the frame walks the 256 row
// indexes, asks the first rule whose rows hold the index for the row, and writes the row text
//
//   /*D(0xHH)*/ {NAME,FLAGS,OPERANDS,OP,0},
//
// through console::write_line, which ends it with CR LF and stops the tool if the output fails.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "opdesc.h"

namespace gen {

// The row index read as a ModRM byte, and the operand descriptors, as the tables spell them.
using namespace opdesc;

// The r/m operand with an optional second descriptor in the high half.
constexpr uint32_t modrm_operands(ModRM m, uint32_t second = 0) { return two(rm_operand(m), second); }

// A mnemonic and its instruction constant, both written as names. An entry without mnemonic
// (a dash in the lists) writes 0 for both.
struct Entry {
    const char* name = nullptr;
    const char* op = nullptr;
};
using List = std::array<Entry, 8>;  // indexed by reg

// Flag names, written joined by '+' in the order given; no names writes 0.
class Flags {
public:
    constexpr Flags() = default;
    constexpr Flags(std::initializer_list<const char*> names) {
        for (const char* n : names) names_[count_++] = n;
    }
    std::string text() const;

private:
    std::array<const char*, 4> names_{};
    unsigned count_ = 0;
};

struct Row {
    Entry entry;
    Flags flags;
    uint32_t operands = 0;
};

// A rule covers the rows first..last and gives each its row, either from `make` or, for the
// fixed special rows, `fixed`.
struct Rule {
    unsigned first, last;
    Row (*make)(ModRM) = nullptr;
    Row fixed{};
};

constexpr unsigned kLastMemoryRow = 0xBF;
constexpr Rule memory_rows(Row (*make)(ModRM)) { return {0x00, kLastMemoryRow, make}; }
constexpr Rule register_rows(Row (*make)(ModRM)) { return {0xC0, 0xFF, make}; }
constexpr Rule rows(unsigned first, unsigned last, Row (*make)(ModRM)) { return {first, last, make}; }
constexpr Rule row(unsigned i, Row fixed) { return {i, i, nullptr, fixed}; }

// The row of index i: the first rule that holds i decides, else the empty row.
Row pick(std::span<const Rule> rules, unsigned i);

// The text of row i, without line end.
std::string row_text(unsigned i, const Row& r);

// Writes one row and its line end; a failed write ends the process.
void write_row(unsigned i, const Row& r);

// Writes the rows 0..255 that `row_of(i)` gives, in order, and returns the exit status of a
// complete run (a failed write ends the process inside console::write_line).
template <class RowOf>
int write_table(RowOf&& row_of) {
    for (unsigned i = 0; i < 256; ++i) write_row(i, row_of(i));
    return 0;
}

// Writes the 256 rows of the rules; the exit status of a complete run.
int run(std::span<const Rule> rules);

// A group: one list and one flags rule by reg. The integer group tables are a group in every
// row; the floating-point escapes use one for their memory rows.
struct GroupTable {
    List list;
    std::array<Flags, 8> flags{};
};

// The row of a group at the ModRM byte m, with the r/m operand.
constexpr Row group_row(const GroupTable& table, ModRM m) {
    return {table.list[m.reg], table.flags[m.reg], modrm_operands(m)};
}

int run_group(const GroupTable& table);

}  // namespace gen
