// gDB: 32-bit integer and 80-bit real load and store in the memory rows; the conditional moves,
// fclex, finit, fucomi and fcomi in the register rows.
#include "frame.h"

using namespace gen;

namespace {

constexpr Flags kInteger = {"F_PAR", "F_DW", "F_D"};
constexpr Flags kExtended = {"F_PAR", "F_TW", "F_D", "F_DP"};

constexpr GroupTable kMemory = {
    .list = {{
        {"fild", "FILD"},
        {},
        {"fist", "FIST"},
        {"fistp", "FISTP"},
        {},
        {"fld", "FLD"},
        {},
        {"fstp", "FSTP"},
    }},
    .flags = {{kInteger, kInteger, kInteger, kInteger, kInteger, kExtended, kExtended, kExtended}},
};

constexpr List kConditionalMoves = {{
    {"fcmovnb", "FCMOVNB"},
    {"fcmovne", "FCMOVNE"},
    {"fcmovnbe", "FCMOVNBE"},
    {"fcmovnu", "FCMOVNU"},
}};

}  // namespace

int main() {
    static constexpr Rule rules[] = {
        memory_rows([](ModRM m) { return group_row(kMemory, m); }),
        row(0xE2, Row{{"fclex", "FCLEX"}, {}, 0}),
        row(0xE3, Row{{"finit", "FINIT"}, {}, 0}),
        rows(0xC0, 0xDF, [](ModRM m) { return Row{kConditionalMoves[m.reg], {"F_PAR"}, ST(m.rm)}; }),
        rows(0xE8, 0xEF, [](ModRM m) { return Row{{"fucomi", "FUCOMI"}, {"F_PAR"}, ST(m.rm)}; }),
        rows(0xF0, 0xF7, [](ModRM m) { return Row{{"fcomi", "FCOMI"}, {"F_PAR"}, ST(m.rm)}; }),
    };
    return run(rules);
}
