// Control transfer: jmp and call (relative, near indirect, far direct and far indirect), retn and
// retf, the sixteen conditional jumps, loop/loope/loopne and jcxz.
//
// The near forms' target is checked (jump_near) before anything else is written, and a call
// checks the room for all of its pushes first, so that a fault leaves every register and every
// byte of memory as it was. The rows of the relative forms without F_D (EB, 70-7F, E0-E2) run
// column 0 and carry an 8-bit displacement, as E3 does at either size; the operand size (0x66)
// then only decides whether ip is masked to 16 bits.
#pragma once

#include <array>
#include <type_traits>

#include "exec.h"
#include "../protected.h"

namespace handlers {
using namespace exec;

// The displacement of a relative form: a sign-extended byte in column 0, else one of the
// operand's size (a 16-bit one needs no extension: the target is masked to 16 bits).
template <unsigned S>
inline uint32_t displacement() {
    const uint32_t d = loop_code<layout::sized_immediate_width(S)>();
    return S == 0 ? sign_extend<0>(d) : d;
}

// The bytes a push or pop moves at the prefix's operand size.
inline unsigned stack_bytes() { return prefixed_size() == 2 ? 4 : 2; }

// Faults unless `count` pushes of `bytes` each fit below ss:sp, so that a far call does not
// leave its first push behind when the second would cross the segment's end.
inline void check_stack_room(unsigned bytes, unsigned count) {
    const uint32_t sp = cpuregs[SP_REG];
    for (unsigned k = 1; k <= count; ++k) {
        const uint32_t at = (sp - k * bytes) & stack_mask;
        if (bytes == 4) segment_check_write<4>(segs[SS_REG], at);
        else segment_check_write<2>(segs[SS_REG], at);
    }
}

// A far transfer's offset must lie inside the code segment before anything is pushed.
inline void check_far_offset(uint32_t offset, unsigned size) {
    if (!descriptor_mode() && (size == 2 ? offset : offset & 0xFFFF) > segs[SREG_CS].limit)
        raise_fault_code(GENERAL_PROTECTION, 0);
}

// The far pointer of FF /3 and FF /5: the offset at the operand size, then the selector. The
// register forms name no pointer.
template <unsigned S>
inline void far_pointer_operand(uint32_t& selector, uint32_t& offset) {
    if (!is_memory(param[0])) invalid_opcode();
    offset = read_ea<S>();
    selector = read_ea<1>(Size<S>::bytes);
}

// The far pointer of EA and 9A, in the stream: the offset at the operand size, then the selector.
template <unsigned S>
inline void far_pointer_immediate(uint32_t& selector, uint32_t& offset) {
    offset = mem_code<layout::far_offset_width(S)>();
    selector = mem_code<layout::kSelectorBytes>();
}

template <unsigned S>
void jmp_rel() {
    const uint32_t d = displacement<S>();
    jump_near(eip + d, prefixed_size());
}

template <unsigned S>
void call_rel() {
    const uint32_t d = displacement<S>();
    const uint32_t back = eip;
    const unsigned size = prefixed_size();
    jump_near(back + d, size);  // a fault here precedes the push
    push_sized(size, back);
}

// FF /4 and FF /2: the target is the operand itself (read before the push moves sp).
template <unsigned S>
void jmp_near_indirect() {
    jump_near(get<S>(param[0]), S);
}
template <unsigned S>
void call_near_indirect() {
    const uint32_t target = get<S>(param[0]);
    const uint32_t back = eip;
    jump_near(target, S);
    push_sized(S, back);
}

template <unsigned S>
void jmp_far() {
    uint32_t selector, offset;
    if (flags & F_FARPTR) far_pointer_immediate<S>(selector, offset);
    else far_pointer_operand<S>(selector, offset);
    jump_far(selector, offset, S);
}

// Far call: cs, then the return offset, at the operand size.
template <unsigned S>
void call_far() {
    uint32_t selector, offset;
    if (flags & F_FARPTR) far_pointer_immediate<S>(selector, offset);
    else far_pointer_operand<S>(selector, offset);
    if (descriptor_mode()) {
        call_far_protected(selector, offset, S);
        return;
    }
    check_far_offset(offset, S);
    constexpr unsigned B = S == 2 ? 4 : 2;
    check_stack_room(B, 2);
    const uint32_t back = eip;
    push<B>(cpusregs[1]);
    push<B>(back);
    jump_far(selector, offset, S);
}

// retn and retf, with (C2, CA) or without (C3, CB) the count of bytes to release after the
// return address; the count is a word whatever the operand size. C3 and CB have no F_D, so the
// prefix decides the size for all four. Everything is read and the target checked before sp
// moves.
inline void ret_near() {
    const unsigned size = prefixed_size();
    const unsigned bytes = stack_bytes();
    const uint32_t release = (flags & F_IMM) ? mem_code<layout::kReleaseCountBytes>() : 0;
    const uint32_t target = size == 2 ? stack_read<4>(0) : stack_read<2>(0);
    jump_near(target, size);
    set_stack_pointer(cpuregs[SP_REG] + bytes + release);
}
inline void ret_far() {
    const unsigned size = prefixed_size();
    const unsigned bytes = stack_bytes();
    const uint32_t release = (flags & F_IMM) ? mem_code<layout::kReleaseCountBytes>() : 0;
    if (descriptor_mode()) {
        ret_far_protected(size, release);
        after_far_return(release);
        return;
    }
    const uint32_t offset = size == 2 ? stack_read<4>(0) : stack_read<2>(0);
    const uint32_t selector = size == 2 ? stack_read<4>(4) : stack_read<2>(2);
    jump_far(selector, offset, size);
    set_stack_pointer(cpuregs[SP_REG] + 2 * bytes + release);
    after_far_return(release);
}

// jcc: the displacement is read whether or not the jump is taken.
template <class Condition, unsigned S>
void jcc() {
    const uint32_t d = displacement<S>();
    if (holds<Condition>()) jump_near(eip + d, prefixed_size());
}

// The counter of loop and jcxz: cx, or ecx under 0x67.
inline uint32_t counter() { return address32() ? cpuregs[1] : cpuregs[1] & 0xFFFF; }

// loop, loope, loopne: the counter is decremented first and tested after; the jump is checked
// before the counter is written.
struct Loop {};
struct Loope {};
struct Loopne {};
template <class Kind>
void loop_op() {
    const uint32_t d = displacement<0>();
    const uint32_t count = (counter() - 1) & (address32() ? 0xFFFFFFFFu : 0xFFFFu);
    bool taken = count != 0;
    if constexpr (std::is_same_v<Kind, Loope>) taken = taken && (eflags & ZF);
    if constexpr (std::is_same_v<Kind, Loopne>) taken = taken && !(eflags & ZF);
    if (taken) jump_near(eip + d, prefixed_size());
    if (address32()) cpuregs[1] = count;
    else set_reg<1>(1, count);
}

// jcxz/jecxz: the displacement is a byte at either operand size.
inline void jcxz() {
    const uint32_t d = displacement<0>();
    if (counter() == 0) jump_near(eip + d, prefixed_size());
}

template <class Condition>
constexpr exec::Body jcc_row(uint32_t op) {
    return {op, {jcc<Condition, 0>, jcc<Condition, 1>, jcc<Condition, 2>}};
}

inline constexpr auto control_rows = std::to_array<exec::Body>({
    {JMP, {jmp_rel<0>, jmp_rel<1>, jmp_rel<2>}},
    {CALL, {call_rel<0>, call_rel<1>, call_rel<2>}},
    {JMPN, {jmp_near_indirect<1>, jmp_near_indirect<1>, jmp_near_indirect<2>}},
    {CALLN, {call_near_indirect<1>, call_near_indirect<1>, call_near_indirect<2>}},
    {JMPF, {jmp_far<1>, jmp_far<1>, jmp_far<2>}},
    {CALLF, {call_far<1>, call_far<1>, call_far<2>}},
    all_sizes(RETN, ret_near),
    all_sizes(RETF, ret_far),
    jcc_row<Overflow>(JO),     jcc_row<NoOverflow>(JNO),     jcc_row<Below>(JC),
    jcc_row<AboveOrEqual>(JNC), jcc_row<Equal>(JZ),          jcc_row<NotEqual>(JNZ),
    jcc_row<BelowOrEqual>(JCZ), jcc_row<Above>(JNCZ),        jcc_row<Sign>(JS),
    jcc_row<NoSign>(JNS),      jcc_row<Parity>(JP),          jcc_row<NoParity>(JNP),
    jcc_row<Less>(JL),         jcc_row<GreaterOrEqual>(JNL), jcc_row<LessOrEqual>(JLE),
    jcc_row<Greater>(JNLE),
    all_sizes(LOOP, loop_op<Loop>),
    all_sizes(LOOPE, loop_op<Loope>),
    all_sizes(LOOPNE, loop_op<Loopne>),
    all_sizes(JCXZ, jcxz),
});

}  // namespace handlers
