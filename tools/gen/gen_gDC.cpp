// gDC: 64-bit real arithmetic in the memory rows, st(i) with st(0) in the register rows, where
// the subtract and divide pairs swap against the memory list and reg 2 and 3 have no mnemonic.
#include "fpu_lists.h"

using namespace gen;

namespace {

constexpr List kRegisterList = {{
    {"fadd", "FADD"},
    {"fmul", "FMUL"},
    {},
    {},
    {"fsubr", "FSUBR"},
    {"fsub", "FSUB"},
    {"fdivr", "FDIVR"},
    {"fdiv", "FDIV"},
}};

}  // namespace

int main() {
    static constexpr Rule rules[] = {
        memory_rows([](ModRM m) { return Row{kRealArithmetic[m.reg], {}, MEM(m)}; }),
        register_rows([](ModRM m) {
            return Row{kRegisterList[m.reg], {"F_CP"}, two(ST(m.rm), ST(0))};
        }),
    };
    return run(rules);
}
