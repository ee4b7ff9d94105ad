// Properties of the whole table set, checked over every path a walk can take from mainoptab.
#include <gtest/gtest.h>

#include <bitset>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "byte_source.h"

namespace {

// Keyed by table address, so it answers both whether a next pointer leads to a known table and
// which name to report for a table that no path reached. A table listed twice keeps its first
// name.
const std::map<const OpEntry*, std::string> table_names = [] {
    std::map<const OpEntry*, std::string> names;
    for (const NamedTable& t : optables) names.emplace(t.table, t.name);
    return names;
}();

// Depth-first over every byte sequence from mainoptab until an entry has no next table.
class PathWalker {
public:
    std::set<const OpEntry*> tables_reached;
    std::bitset<FCNT> ops_used;

    void run() { visit(mainoptab, 0); }

private:
    struct Step {
        const OpEntry* entry;
        uint8_t byte;
    };
    // The current path, shared by the whole recursion: visit() overwrites the slot at its depth,
    // and slots past that depth hold leftovers. The depth limit in visit() makes slot 6 the last
    // one written, so the longest path checked has 7 bytes.
    Step path_[8];

    std::string describe(unsigned depth) const {
        std::string text;
        char buf[4];
        for (unsigned i = 0; i < depth; ++i) {
            std::snprintf(buf, sizeof buf, "%02X ", path_[i].byte);
            text += buf;
        }
        return text;
    }

    // Tries all 256 bytes at this depth. A table that several paths lead to is visited again for
    // each of them, because the entries before it differ and check_path() judges the path as a
    // whole.
    void visit(const OpEntry* table, unsigned depth) {
        tables_reached.insert(table);
        for (unsigned b = 0; b < 256; ++b) {
            path_[depth] = {&table[b], static_cast<uint8_t>(b)};
            const OpEntry* next = table[b].next;
            // Going down here would start the same search over again, so the loop is reported and
            // left.
            if (next == mainoptab) {
                ADD_FAILURE() << "path back to mainoptab: " << describe(depth + 1);
                continue;
            }
            // An unknown pointer is not followed, since nothing shows that 256 entries lie behind
            // it.
            if (next && !table_names.count(next)) {
                ADD_FAILURE() << "next is no known table: " << describe(depth + 1);
                continue;
            }
            if (!next) {
                check_path(depth + 1);
            } else if (depth + 1 >= std::size(path_) - 1) {
                ADD_FAILURE() << "path does not end: " << describe(depth + 1);
            } else {
                visit(next, depth + 1);
            }
        }
    }

    // Merges the entries of a finished path and requires that at most one of them supplies the
    // name, the operation and each operand half. Flags may come from several entries and are ORed.
    void check_path(unsigned length) {
        const std::string where = describe(length);
        unsigned names = 0, ops = 0, low_halves = 0, high_halves = 0;
        const char* path_name = nullptr;
        uint32_t path_flags = 0, path_params = 0, path_op = 0;
        for (unsigned i = 0; i < length; ++i) {
            const OpEntry& e = *path_[i].entry;
            if (e.name) ++names, path_name = e.name;
            if (e.op) ++ops, path_op = e.op;
            // The low 16 bits hold the first descriptor, the high 16 the second: 0x01000711 is
            // 0x0711 and 0x0100. Two entries filling the same half would be ORed into a false
            // descriptor. A descriptor of 0 is a valid register and goes uncounted.
            if (e.operands & 0xFFFF) ++low_halves;
            if (e.operands >> 16) ++high_halves;
            path_flags |= e.flags;
            path_params |= e.operands;
        }
        EXPECT_LE(names, 1u) << where;
        EXPECT_LE(ops, 1u) << where;
        EXPECT_LE(low_halves, 1u) << "first descriptors overlap: " << where;
        EXPECT_LE(high_halves, 1u) << "second descriptors overlap: " << where;
        EXPECT_TRUE(path_op == 0 || path_name) << "operation without a name: " << where;
        EXPECT_LT(path_op, FCNT - 1) << where;
        EXPECT_EQ(path_flags & 0x80000000u, 0u) << where;
        // The expectation above does not stop the test, and bitset::set throws on an index out of
        // range.
        if (path_op < FCNT) ops_used.set(path_op);

        // The walk over the same bytes collects exactly what the path holds.
        std::vector<uint8_t> bytes;
        for (unsigned i = 0; i < length; ++i) bytes.push_back(path_[i].byte);
        const WalkResult r = walk_fresh(bytes);
        EXPECT_EQ(r.used, length) << where;
        EXPECT_EQ(r.stopped_in, nullptr) << where;
        // Compares pointers, not text: the walk must hand out the very string of the row.
        EXPECT_EQ(r.name, path_name) << where;
        EXPECT_EQ(r.flags, path_flags) << where;
        EXPECT_EQ(r.params, path_params) << where;
        EXPECT_EQ(r.op, path_op) << where;
    }
};

TEST(TablePaths, EveryPathKeepsTheWalkInvariants) {
    PathWalker walker;
    walker.run();
    std::set<std::string> missing;
    for (const auto& [table, text] : table_names)
        if (!walker.tables_reached.count(table)) missing.insert(text);
    // The message is evaluated on failure alone, so begin() is not dereferenced when the set is
    // empty.
    EXPECT_TRUE(missing.empty()) << "unreached: " << *missing.begin();

    std::string unused;
    // Operation 0 means none, and check_path() rejects FCNT - 1, which is 270. That leaves 1 to
    // 269; the check of FCNT below fails when the enumeration grows and this bound has to move.
    for (unsigned op = 1; op <= 269; ++op)
        if (!walker.ops_used.test(op)) unused += std::to_string(op) + " ";
    EXPECT_EQ(unused, "") << "operations no path reaches";
    EXPECT_EQ(FCNT, 271u);
}

TEST(TablePaths, PrefixRowsCarryOneFlagAndEndTheWalk) {
    const std::map<unsigned, uint32_t> prefixes = {
        {0x26, F_ES},   {0x2E, F_CS},    {0x36, F_SS},  {0x3E, F_DS}, {0x64, F_FS}, {0x65, F_GS},
        {0x66, F_DP},   {0x67, F_AP},    {0xF0, F_LOCK}, {0xF2, F_REPNE}, {0xF3, F_REP},
    };
    for (unsigned b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const OpEntry& e = mainoptab[b];
        const auto prefix = prefixes.find(b);
        if (prefix != prefixes.end()) {
            EXPECT_EQ(e.name, nullptr);
            EXPECT_EQ(e.flags, prefix->second);
            EXPECT_EQ(e.operands, 0u);
            EXPECT_EQ(e.op, 0u);
            EXPECT_EQ(e.next, nullptr);
        } else if (!e.next && !e.name) {
            // Anything else that ends at once without an instruction is an all-zero undefined row.
            EXPECT_TRUE(b == 0xD6 || b == 0xF1);
            EXPECT_EQ(e.flags | e.operands | e.op, 0u);
        } else {
            // Flags are kept from one walk to the next, so a prefix bit in an instruction row
            // would look like a prefix that was read.
            EXPECT_EQ(e.flags & F_PFXMASK, 0u) << "prefix bit in an instruction row";
        }
    }
    // The segment-override bits are one-hot in the order of the segment register numbers.
    const uint32_t by_segment[] = {F_ES, F_CS, F_SS, F_DS, F_FS, F_GS};
    // Segment number s has the flag 0x20 << s, so ds, number 3, has 0x100.
    for (unsigned s = 0; s < 6; ++s) EXPECT_EQ(by_segment[s], 0x20u << s);
    EXPECT_EQ(F_ES | F_CS | F_SS | F_DS | F_FS | F_GS, F_SEGMASK);
}

// Tables that the Parts define by relation to another table.
TEST(TablePaths, G8081IsG8283WithThePlainArithmeticOps) {
    for (unsigned i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(g8283[i].name, nullptr);
        EXPECT_STREQ(g8081[i].name, g8283[i].name);
        EXPECT_EQ(g8081[i].flags, g8283[i].flags);
        EXPECT_EQ(g8081[i].operands, g8283[i].operands);
        // Both groups list their operations in the same order, so one constant distance maps each
        // onto its partner.
        EXPECT_EQ(g8081[i].op + (ADDX - ADD), g8283[i].op);
        EXPECT_EQ(g8081[i].next, nullptr);
    }
}

TEST(TablePaths, ModcrIsModdrWithControlRegisters) {
    for (unsigned i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        const OpEntry& e = modcr[i];
        EXPECT_EQ(e.name, nullptr);
        EXPECT_EQ(e.flags, moddr[i].flags);
        // Subtracting 0x10000 lowers the low byte of the second descriptor by one and keeps the
        // register number: for byte 0xC8, 0x01040000 becomes 0x01030000.
        EXPECT_EQ(e.operands, moddr[i].operands - 0x10000u);  // class 3 in place of 4
        EXPECT_EQ(e.operands, modcr[i & 0x3F].operands);      // mod is not looked at
        EXPECT_EQ(e.op, 0u);
        EXPECT_EQ(e.next, nullptr);
    }
}

TEST(TablePaths, NearJumpsMatchTheShortJumps) {
    for (unsigned c = 0; c < 16; ++c) {
        SCOPED_TRACE(c);
        EXPECT_STREQ(extoptab[0x80 + c].name, mainoptab[0x70 + c].name);
        EXPECT_EQ(extoptab[0x80 + c].op, mainoptab[0x70 + c].op);
        // The two flag values differ in bit 0, F_D, which the near forms carry because their
        // displacement follows the operand size.
        EXPECT_EQ(extoptab[0x80 + c].flags, 0x10011u);
        EXPECT_EQ(mainoptab[0x70 + c].flags, 0x10010u);
    }
}

TEST(TablePaths, RegisterRowsNameTheRegisterOfTheirLowBits) {
    const unsigned bases[] = {0x40, 0x48, 0x50, 0x58, 0xB0, 0xB8};
    for (unsigned base : bases)
        for (unsigned r = 0; r < 8; ++r) {
            SCOPED_TRACE(base + r);
            EXPECT_EQ(mainoptab[base + r].operands, 0x100u * r);
            EXPECT_STREQ(mainoptab[base + r].name, mainoptab[base].name);
        }
    // Starts at 1 because 0x90 itself is nop, with no operands.
    for (unsigned r = 1; r < 8; ++r) {
        EXPECT_EQ(mainoptab[0x90 + r].operands, 0x100u * r);
        EXPECT_EQ(mainoptab[0x90 + r].flags, 0x8009u);
        EXPECT_EQ(mainoptab[0x90 + r].op, uint32_t{XCHG});
        EXPECT_EQ(extoptab[0xC8 + r].operands, 0x100u * r);
    }
}

}  // namespace
