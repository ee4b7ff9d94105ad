// modrm: the r/m operand and the general register of the reg field.
#include "frame.h"

using namespace gen;

int main() {
    static constexpr Rule rules[] = {
        rows(0x00, 0xFF, [](ModRM m) { return Row{{}, {"F_PAR"}, modrm_operands(m, GR(m.reg))}; }),
    };
    return run(rules);
}
