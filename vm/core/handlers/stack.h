// The stack: push and pop in every form (registers, segment registers, memory, immediates),
// pusha/popa, pushf/popf, enter and leave. The stack is ss:sp with a 16-bit sp (real mode); an
// operand-size prefix moves four bytes.
#pragma once

#include <array>

#include "exec.h"
#include "../protected.h"

namespace handlers {
using namespace exec;

// push: a register, a segment register (F_D rows), memory (FF /6) or an immediate (68, and 6A
// whose row has no F_D: a sign-extended byte at the prefix's size). push sp pushes sp as it
// was before the push.
template <unsigned S>
void push_op() {
    if constexpr (S == 0) {
        const uint32_t v = sign_extend<0>(mem_code_b());
        push_sized(prefixed_size(), v);
    } else {
        const uint32_t v = (flags & F_IMM) ? imm<S>() : get<S>(param[0]);
        push<Size<S>::bytes>(v);
    }
}

// pop: into a register, a segment register or memory (8F /0; reg 1-7 are invalid).
template <unsigned S>
void pop_op() {
    const uint32_t desc = param[0];
    if (is_memory(desc)) {
        if (modrm_reg() != 0) invalid_opcode();
        const uint32_t v = stack_read<Size<S>::bytes>(0);
        set_stack_pointer(cpuregs[SP_REG] + Size<S>::bytes);
        // The address was latched with sp as it was; a base of esp (only 32-bit addressing
        // names it, through a SIB byte) counts as it is after the pop.
        if (adsize != 0 && ((desc >> 8) & 7) == 4 && ea_sib_base == SP_REG)
            ea_offset += Size<S>::bytes;
        set<S>(desc, v);
        return;
    }
    if ((desc & 0xFF) == OPD_SEGMENT) {
        const unsigned n = (desc >> 8) & 7;
        if (n == 1 || n > 5) invalid_opcode();
        // The stack pointer moves (at the old stack's width) once the load has passed its
        // checks: a load that faults leaves it as it was.
        const uint32_t sp = cpuregs[SP_REG], mask = stack_mask;
        load_sreg(n, stack_read<Size<S>::bytes>(0));
        cpuregs[SP_REG] = whole_register((sp & ~mask) | ((sp + Size<S>::bytes) & mask));
        return;
    }
    const uint32_t v = pop<Size<S>::bytes>();
    set<S>(desc, v);
}

// pusha pushes ax cx dx bx, the original sp, bp si di; popa pops them back, skipping sp.
template <unsigned S>
void pusha() {
    constexpr unsigned B = Size<S>::bytes;
    const uint32_t sp = reg<S>(SP_REG);
    for (unsigned n = 0; n < 8; ++n) push<B>(n == SP_REG ? sp : reg<S>(n));
}
template <unsigned S>
void popa() {
    constexpr unsigned B = Size<S>::bytes;
    for (unsigned n = 8; n-- > 0;) {
        const uint32_t v = pop<B>();
        if (n != SP_REG) set_reg<S>(n, v);
    }
}

// popf in protected mode: IOPL changes only at CPL 0, IF only where CPL <= IOPL (no fault);
// in virtual-8086 mode it needs IOPL 3 and leaves IOPL as it is.
template <unsigned S>
void popf_protected() {
    if (v86_mode() && iopl() != 3) raise_fault_code(GENERAL_PROTECTION, 0);
    const uint32_t v = pop<Size<S>::bytes>();
    uint32_t writable = S == 2 ? (WRITABLE | 0x00240000u) : WRITABLE;
    if (cpl != 0 || v86_mode()) writable &= ~0x3000u;
    if (!v86_mode() && cpl > iopl()) writable &= ~IF;
    eflags = (eflags & ~writable) | (v & writable) | ALWAYS_ONE;
}

// pushf pushes the flags (bit 1 set, VM and RF cleared in the image); popf loads what real mode
// lets it change.
template <unsigned S>
void pushf() {
    if (v86_mode() && iopl() != 3) raise_fault_code(GENERAL_PROTECTION, 0);
    const uint32_t image = (eflags | ALWAYS_ONE) & (S == 2 ? PUSHED_DWORD : 0xFFFFu);
    push<Size<S>::bytes>(image);
}
template <unsigned S>
void popf() {
    if (protected_mode()) [[unlikely]] {
        popf_protected<S>();
        return;
    }
    const uint32_t v = pop<Size<S>::bytes>();
    const uint32_t writable = S == 2 ? WRITABLE_DWORD : WRITABLE;
    eflags = (eflags & ~writable) | (v & writable) | ALWAYS_ONE;
}

// enter size, level: push bp (ebp under 0x66), copy level - 1 frame pointers from the old
// frame, push the new frame pointer, bp = that frame, sp -= size.
template <unsigned S>
void enter_op() {
    const unsigned size = prefixed_size();
    const uint32_t frame_bytes = mem_code<layout::kEnterFrameBytes>();
    const uint32_t level = mem_code<layout::kEnterLevelBytes>() & 31;
    const unsigned B = size == 2 ? 4 : 2;
    const uint32_t bp = size == 2 ? cpuregs[5] : reg<1>(5);
    push_sized(size, bp);
    const uint32_t frame = stack_pointer();
    if (level > 0) {
        uint32_t from = bp & stack_mask;
        for (uint32_t k = 1; k < level; ++k) {
            from = (from - B) & stack_mask;
            const uint32_t v = size == 2 ? read_at<4>(SS_REG, from) : read_at<2>(SS_REG, from);
            push_sized(size, v);
        }
        push_sized(size, frame);
    }
    // The frame pointer has the stack's width: bp in a 16-bit stack, whose ebp's upper half stays.
    if (stack_mask == 0xFFFFFFFFu) cpuregs[5] = frame;
    else set_reg<1>(5, frame);
    set_stack_pointer(cpuregs[SP_REG] - frame_bytes);
}

// leave: sp = bp, pop bp. The read comes first, so that a fault leaves sp as it was.
template <unsigned S>
void leave_op() {
    const unsigned size = prefixed_size();
    const uint32_t frame = cpuregs[5] & stack_mask;
    const uint32_t v = size == 2 ? read_at<4>(SS_REG, frame) : read_at<2>(SS_REG, frame);
    set_stack_pointer(frame + (size == 2 ? 4 : 2));
    if (size == 2) cpuregs[5] = v;
    else set_reg<1>(5, v);
}

inline constexpr auto stack_rows = std::to_array<exec::Body>({
    {PUSH, {push_op<0>, push_op<1>, push_op<2>}},
    {POP, {pop_op<0>, pop_op<1>, pop_op<2>}},
    {PUSHA, {pusha<1>, pusha<1>, pusha<2>}},
    {POPA, {popa<1>, popa<1>, popa<2>}},
    {PUSHF, {pushf<1>, pushf<1>, pushf<2>}},
    {POPF, {popf<1>, popf<1>, popf<2>}},
    {ENTER, {enter_op<0>, enter_op<1>, enter_op<2>}},
    {LEAVE, {leave_op<0>, leave_op<1>, leave_op<2>}},
});

}  // namespace handlers
