// gDE: 16-bit integer arithmetic in the memory rows, the popping arithmetic of st(i) with st(0)
// and fcompp in the register rows. The 0xDE entry adds no flags, so the rows carry F_PAR.
#include "fpu_lists.h"

using namespace gen;

namespace {

constexpr List kRegisterList = {{
    {"faddp", "FADDP"},
    {"fmulp", "FMULP"},
    {},
    {},
    {"fsubrp", "FSUBRP"},
    {"fsubp", "FSUBP"},
    {"fdivrp", "FDIVRP"},
    {"fdivp", "FDIVP"},
}};

}  // namespace

int main() {
    static constexpr Rule rules[] = {
        memory_rows([](ModRM m) { return Row{kIntegerArithmetic[m.reg], {"F_PAR", "F_W"}, MEM(m)}; }),
        row(0xD9, Row{{"fcompp", "FCOMPP"}, {}, 0}),
        register_rows([](ModRM m) {
            return Row{kRegisterList[m.reg], {"F_PAR", "F_CP"}, two(ST(m.rm), ST(0))};
        }),
    };
    return run(rules);
}
