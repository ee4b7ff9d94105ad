// Data-transfer handlers.
#include "../core.h"
#include "handlers.h"

// Operand 2 to operand 1. A memory operand fetches its displacement when its accessor runs, so
// the source is evaluated before the destination.
void x86_MOV_b() {
    operand_get(param[1], 0);
    operand_set(param[0], 0);
}
