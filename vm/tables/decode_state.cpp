// The one decode state of the program, shared by the disassembler and the machine loop.
#include "optab.h"

const OpEntry* curroptab = nullptr;
uint32_t flags = 0;
uint32_t params = 0;
uint32_t param[2] = {0, 0};
const char* name = nullptr;
uint32_t funcindex = 0;
uint32_t dsize = 0;
uint32_t adsize = 0;
uint8_t wordsize = 0;  // 16-bit mode until something says otherwise
