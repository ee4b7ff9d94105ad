// gD8: 32-bit real arithmetic in the memory rows (size and F_PAR come from the 0xD8 entry),
// st(0) with st(i) in the register rows.
#include "fpu_lists.h"

using namespace gen;

int main() {
    static constexpr Rule rules[] = {
        memory_rows([](ModRM m) { return Row{kRealArithmetic[m.reg], {}, MEM(m)}; }),
        register_rows([](ModRM m) {
            return Row{kRealArithmetic[m.reg], {"F_CP"}, two(ST(0), ST(m.rm))};
        }),
    };
    return run(rules);
}
