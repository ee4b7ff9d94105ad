// Stack handlers.
#include "../core.h"
#include "handlers.h"

// Reads operand 1 as a word into ddval; the stack write and the change of sp are still to come.
void x86_PUSH_w() { operand_get(param[0], 1); }
