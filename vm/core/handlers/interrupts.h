// Interrupts: int3, int n, into, iret and bound. int3, int n and into are traps: the frame
// returns to the next instruction. bound's range check is a fault: the frame returns to bound
// itself, so that a handler can fix the index and retry.
#pragma once

#include <array>

#include "exec.h"
#include "../protected.h"

namespace handlers {
using namespace exec;

inline void int3() { interrupt_entry(INT3_TRAP, eip); }

inline void int_n() {
    const uint32_t vector = mem_code_b();
    interrupt_entry(vector, eip, true);
}

inline void into() {
    if (eflags & OF) interrupt_entry(OVERFLOW_TRAP, eip);
}

// iret pops ip, cs and the flags (four bytes each under 0x66), loading the flags as popf
// does. All three are read, and the offset checked, before sp or any register changes.
template <unsigned Bytes>
void iret_sized() {
    const uint32_t offset = stack_read<Bytes>(0);
    const uint32_t selector = stack_read<Bytes>(Bytes);
    const uint32_t image = stack_read<Bytes>(2 * Bytes);
    jump_far(selector, offset, Bytes == 4 ? 2 : 1);
    set_stack_pointer(cpuregs[SP_REG] + 3 * Bytes);
    uint32_t writable = Bytes == 4 ? WRITABLE_DWORD : WRITABLE;
    if (v86_mode()) [[unlikely]] writable &= ~0x3000u;  // IOPL stays
    eflags = (eflags & ~writable) | (image & writable) | ALWAYS_ONE;
    after_far_return();
}
inline void iret() {
    if (descriptor_mode()) {
        iret_protected(prefixed_size());
        after_far_return();
        return;
    }
    // Virtual-8086 mode: as in real mode, where IOPL is 3 (which the iret leaves as it is).
    if (v86_mode() && ((eflags >> 12) & 3) != 3) raise_fault_code(GENERAL_PROTECTION, 0);
    if (prefixed_size() == 2) iret_sized<4>();
    else iret_sized<2>();
}

// bound: the register, as a signed number, against the signed pair at the memory operand
// (lower bound, then upper bound, at the operand size). F_DIR puts the register in slot 0.
template <unsigned S>
void bound() {
    if (!is_memory(param[1])) invalid_opcode();
    const auto index = static_cast<int32_t>(sign_extend<S>(get<S>(param[0])));
    const auto lower = static_cast<int32_t>(sign_extend<S>(read_ea<S>()));
    const auto upper = static_cast<int32_t>(sign_extend<S>(read_ea<S>(Size<S>::bytes)));
    if (index < lower || index > upper) raise_fault(BOUND_RANGE);
}

inline constexpr auto interrupts_rows = std::to_array<exec::Body>({
    all_sizes(INT3, int3),
    all_sizes(INTN, int_n),
    all_sizes(INTO, into),
    all_sizes(IRET, iret),
    {BOUND, {bound<1>, bound<1>, bound<2>}},
});

}  // namespace handlers
