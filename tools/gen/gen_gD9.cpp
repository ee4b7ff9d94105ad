// gD9: 32-bit real load and store, environment and control word in the memory rows; fld and
// fxch with st(i), fnop, the constants and the functions without operand in the register rows.
#include "frame.h"

using namespace gen;

namespace {

constexpr GroupTable kMemory = {
    .list = {{
        {"fld", "FLD"},
        {},
        {"fst", "FST"},
        {"fstp", "FSTP"},
        {"fldenv", "FLDENV"},
        {"fldcw", "FLDCW"},
        {"fstenv", "FSTENV"},
        {"fstcw", "FSTCW"},
    }},
    .flags = {{
        {"F_PAR", "F_DW"},
        {"F_PAR", "F_DW"},
        {"F_PAR", "F_DW"},
        {"F_PAR", "F_DW"},
        {"F_PAR"},
        {"F_PAR"},
        {"F_PAR"},
        {"F_PAR"},
    }},
};

// Rows 0xE0-0xFF by i & 15; row 0xF0 has its own rule (empty).
constexpr std::array<Entry, 16> kRowsE0 = {{
    {"fchs", "FCHS"},
    {"fabs", "FABS"},
    {},
    {},
    {"ftst", "FTST"},
    {"fxam", "FXAM"},
    {},
    {},
    {"fld1", "FLD1"},
    {"fldl2t", "FLDL2T"},
    {"fldl2e", "FLDL2E"},
    {"fldpi", "FLDPI"},
    {"fldlg2", "FLDLG2"},
    {"fldln2", "FLDLN2"},
    {"fldz", "FLDZ"},
    {},
}};

constexpr std::array<Entry, 16> kRowsF0 = {{
    {},
    {"fyl2x", "FYL2X"},
    {"fptan", "FPTAN"},
    {"fpatan", "FPATAN"},
    {"fxtract", "FXTRACT"},
    {"fprem1", "FPREM1"},
    {"fdecstp", "FDECSTP"},
    {"fincstp", "FINCSTP"},
    {"fprem", "FPREM"},
    {"fyl2xp1", "FYL2XP1"},
    {"fsqrt", "FSQRT"},
    {"fsincos", "FSINCOS"},
    {"frndint", "FRNDINT"},
    {"fscale", "FSCALE"},
    {"fsin", "FSIN"},
    {"fcos", "FCOS"},
}};

constexpr unsigned low4(ModRM m) { return m.reg % 2 * 8 + m.rm; }

}  // namespace

int main() {
    static constexpr Rule rules[] = {
        memory_rows([](ModRM m) { return group_row(kMemory, m); }),
        rows(0xC0, 0xC7, [](ModRM m) { return Row{{"fld", "FLD"}, {"F_PAR"}, ST(m.rm)}; }),
        rows(0xC8, 0xCF, [](ModRM m) { return Row{{"fxch", "FXCH"}, {"F_PAR"}, ST(m.rm)}; }),
        row(0xD0, Row{{"fnop", "NOP"}, {}, 0}),
        rows(0xE0, 0xEF, [](ModRM m) { return Row{kRowsE0[low4(m)], {}, 0}; }),
        rows(0xF1, 0xFF, [](ModRM m) { return Row{kRowsF0[low4(m)], {}, 0}; }),
    };
    return run(rules);
}
