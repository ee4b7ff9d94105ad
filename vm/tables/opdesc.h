// The operand descriptor: what a table row says about an operand, and the makers that the
// tables written as data and the table generators spell their rows with.
#pragma once

#include <cstdint>

// OpDesc: 16-bit operand descriptor. Low byte is the operand type: bits 0-3 the register class
// (or the ModRM mod of a memory operand), bits 4-7 the kind; high byte the register number or r/m.
using OpDesc = uint16_t;
inline constexpr unsigned OPD_GENERAL = 0, OPD_SEGMENT = 1, OPD_FPU = 2, OPD_CONTROL = 3, OPD_DEBUG = 4;
inline constexpr unsigned OPD_MEMORY = 0x10;
inline constexpr OpDesc OPD_MOFFS16 = 0x0610;  // direct address, 16-bit (r/m 6, mod 0)
inline constexpr OpDesc OPD_MOFFS32 = 0x0510;  // direct address, 32-bit (r/m 5, mod 0)

// The makers, short so that a row stays one line: a register of each class by number, a memory
// operand by mod and r/m, and the operands word of a row (first descriptor in the low half,
// second in the high half).
namespace opdesc {

constexpr uint32_t GR(unsigned n) { return 0x100u * n + OPD_GENERAL; }  // sized by dsize
constexpr uint32_t SR(unsigned n) { return 0x100u * n + OPD_SEGMENT; }
constexpr uint32_t ST(unsigned n) { return 0x100u * n + OPD_FPU; }
constexpr uint32_t CR(unsigned n) { return 0x100u * n + OPD_CONTROL; }
constexpr uint32_t DR(unsigned n) { return 0x100u * n + OPD_DEBUG; }
constexpr uint32_t MEM(unsigned mod, unsigned rm) { return 0x100u * rm + OPD_MEMORY + mod; }
constexpr uint32_t two(uint32_t first, uint32_t second) { return first | second << 16; }

// A row index of a ModRM table read as the ModRM byte: rows 0x00-0xBF address memory, rows
// 0xC0-0xFF name the register of r/m.
struct ModRM {
    unsigned mod, reg, rm;
};
constexpr ModRM split(unsigned i) { return {i >> 6, (i >> 3) & 7, i & 7}; }
constexpr bool is_memory_row(ModRM m) { return m.mod != 3; }
constexpr uint32_t MEM(ModRM m) { return MEM(m.mod, m.rm); }
// The r/m operand: memory in the memory rows, a general register in the register rows.
constexpr uint32_t rm_operand(ModRM m) { return is_memory_row(m) ? MEM(m) : GR(m.rm); }

}  // namespace opdesc
