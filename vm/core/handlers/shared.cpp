// The steps that handlers share and that are not worth inlining: faults, the real-mode
// interrupt entry and the descriptor-table registers.
#include "exec.h"

namespace exec {

uint32_t idtr_base = 0, idtr_limit = 0x3FF, gdtr_base = 0, gdtr_limit = 0xFFFF;

void raise_fault(uint32_t vector) { throw GuestFault{vector}; }

void invalid_opcode() { raise_fault(INVALID_OPCODE); }

namespace {

// The entry's own pushes never fault: a stack at the end of its segment wraps byte by byte.
void push_entry_word(uint32_t v) {
    const uint32_t sp = (cpuregs[SP_REG] - 2) & 0xFFFF;
    const uint32_t base = segment_base(SS_REG);
    write_linear<1>(base + sp, v & 0xFF);
    write_linear<1>(base + ((sp + 1) & 0xFFFF), (v >> 8) & 0xFF);
    set_reg<1>(SP_REG, sp);
}

}  // namespace

void interrupt_entry(uint32_t vector, uint32_t return_ip) {
    push_entry_word(eflags);
    push_entry_word(cpusregs[1]);
    push_entry_word(return_ip);
    eflags &= ~(IF | TF);
    const uint32_t slot = idtr_base + 4 * (vector & 0xFF);
    const uint32_t ip = read_linear<2>(slot);
    const uint32_t cs = read_linear<2>(slot + 2);
    load_cs(cs);
    eip = ip;
}

}  // namespace exec

void x86_NOP() {}
