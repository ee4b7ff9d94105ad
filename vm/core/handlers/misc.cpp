// Handlers of no family.
#include "handlers.h"

void x86_NOP() {}
