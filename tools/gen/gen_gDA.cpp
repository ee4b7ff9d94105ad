// gDA: 32-bit integer arithmetic in the memory rows, the conditional moves and fucompp in the
// register rows. The 0xDA entry adds no flags, so the rows carry F_PAR and the size themselves.
#include "fpu_lists.h"

using namespace gen;

namespace {

constexpr List kConditionalMoves = {{
    {"fcmovb", "FCMOVB"},
    {"fcmove", "FCMOVE"},
    {"fcmovbe", "FCMOVBE"},
    {"fcmovu", "FCMOVU"},
}};

}  // namespace

int main() {
    static constexpr Rule rules[] = {
        memory_rows([](ModRM m) { return Row{kIntegerArithmetic[m.reg], {"F_PAR", "F_DW"}, MEM(m)}; }),
        row(0xE9, Row{{"fucompp", "FUCOMPP"}, {}, 0}),
        rows(0xC0, 0xDF, [](ModRM m) { return Row{kConditionalMoves[m.reg], {"F_PAR"}, ST(m.rm)}; }),
    };
    return run(rules);
}
