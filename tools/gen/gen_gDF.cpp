// gDF: 16-bit and 64-bit integer and 80-bit decimal load and store in the memory rows; fstsw
// into ax, fucomip and fcomip in the register rows. The 0xDF entry carries F_PAR, so the memory
// rows write their size alone.
#include "frame.h"

using namespace gen;

namespace {

constexpr Flags kWord = {"F_W"};
constexpr Flags kTenBytes = {"F_TW"};
constexpr Flags kQuad = {"F_QW", "F_D", "F_DP"};

constexpr GroupTable kMemory = {
    .list = {{
        {"fild", "FILD"},
        {},
        {"fist", "FIST"},
        {"fistp", "FISTP"},
        {"fbld", "FBLD"},
        {"fild", "FILD"},
        {"fbstp", "FBSTP"},
        {"fistp", "FISTP"},
    }},
    .flags = {{kWord, kWord, kWord, kWord, kTenBytes, kQuad, kTenBytes, kQuad}},
};

}  // namespace

int main() {
    static constexpr Rule rules[] = {
        memory_rows([](ModRM m) { return group_row(kMemory, m); }),
        // Operands 0 is GR(0): with F_PAR1D the listing shows ax.
        row(0xE0, Row{{"fstsw", "FSTSW"}, {"F_PAR1D"}, GR(0)}),
        rows(0xE8, 0xEF, [](ModRM m) { return Row{{"fucomip", "FUCOMIP"}, {"F_PAR"}, ST(m.rm)}; }),
        rows(0xF0, 0xF7, [](ModRM m) { return Row{{"fcomip", "FCOMIP"}, {"F_PAR"}, ST(m.rm)}; }),
    };
    return run(rules);
}
