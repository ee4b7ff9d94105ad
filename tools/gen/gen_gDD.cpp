// gDD: 64-bit real load and store, state save and restore and the status word store in the
// memory rows; ffree, stores and unordered compares with st(i) in the register rows.
#include "frame.h"

using namespace gen;

namespace {

constexpr Flags kReal = {"F_PAR", "F_QW", "F_D"};
constexpr Flags kState = {"F_PAR"};

constexpr GroupTable kMemory = {
    .list = {{
        {"fld", "FLD"},
        {},
        {"fst", "FST"},
        {"fstp", "FSTP"},
        {"frstor", "FRSTOR"},
        {},
        {"fsave", "FSAVE"},
        {"fstsw", "FSTSW"},
    }},
    .flags = {{kReal, kReal, kReal, kReal, kState, kState, kState, kState}},
};

constexpr List kRegisterList = {{
    {"ffree", "FFREE"},
    {},
    {"fst", "FST"},
    {"fstp", "FSTP"},
    {"fucom", "FUCOM"},
    {"fucomp", "FUCOMP"},
    {},
    {},
}};

}  // namespace

int main() {
    static constexpr Rule rules[] = {
        memory_rows([](ModRM m) { return group_row(kMemory, m); }),
        register_rows([](ModRM m) { return Row{kRegisterList[m.reg], {"F_PAR"}, ST(m.rm)}; }),
    };
    return run(rules);
}
