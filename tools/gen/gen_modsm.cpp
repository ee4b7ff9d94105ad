// modsm: the r/m operand and the segment register of the reg field (mov to and from sreg).
#include "frame.h"

using namespace gen;

int main() {
    static constexpr Rule rules[] = {
        rows(0x00, 0xFF, [](ModRM m) { return Row{{}, {"F_PAR"}, modrm_operands(m, SR(m.reg))}; }),
    };
    return run(rules);
}
