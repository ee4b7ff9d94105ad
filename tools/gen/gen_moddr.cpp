// moddr: a general register and the debug register of the reg field. The r/m field always names
// a register, whatever mod holds; the opcode entries that lead here carry F_PAR themselves.
#include "frame.h"

using namespace gen;

int main() {
    static constexpr Rule rules[] = {
        rows(0x00, 0xFF, [](ModRM m) { return Row{{}, {}, two(GR(m.rm), DR(m.reg))}; }),
    };
    return run(rules);
}
