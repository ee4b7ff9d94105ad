// Arithmetic: add, adc, sub, sbb, cmp (also as the 82/83 group), inc, dec, neg, and the
// exchanging forms xadd and cmpxchg.
#pragma once

#include <array>
#include <type_traits>

#include "exec.h"

namespace handlers {
using namespace exec;

// add, adc, sub, sbb and cmp (a sub that writes nothing): one shape over the direction and the
// carry in, the result and its six flags.
template <bool Subtract, bool CarryIn, bool Writes = true>
struct AddSub {
    static constexpr bool writes = Writes;
    template <unsigned S>
    static uint32_t apply(uint32_t a, uint32_t b) {
        const uint32_t carry = CarryIn ? (eflags & CF) : 0;
        uint32_t f;
        const uint32_t r = Subtract ? sub_borrow<S>(a, b, carry, f) : add_carry<S>(a, b, carry, f);
        set_flags(ARITH, f);
        return r;
    }
};
// Each operation a type of its own (not an alias), so that its handlers carry its name:
// binary<Adc, 1u, Operands> where an alias would show the shape's parameters.
struct Add : AddSub<false, false> {};
struct Adc : AddSub<false, true> {};
struct Sub : AddSub<true, false> {};
struct Sbb : AddSub<true, true> {};
struct Cmp : AddSub<true, false, false> {};

// Operand 1 op= operand 2, or the immediate: the one shape of the two-operand arithmetic and
// logic forms.
// The source comes first: nothing is live across the immediate's fetch then (no frame for it
// in the register forms), and a code fetch neither faults nor reaches a device, so the order
// is not seen.
template <class Op, unsigned S, class Access = Operands>
void binary() {
    const uint32_t b = source<S, Access>();
    const uint32_t a = Access::template get<S>(param[0]);
    const uint32_t r = Op::template apply<S>(a, b);
    if constexpr (Op::writes) Access::template set<S>(param[0], r);
}

// Operand 1 replaced by a one-operand form of the add and subtract: inc (a + 1) and dec (a - 1)
// keep CF, neg (0 - a) sets it.
struct Inc {};
struct Dec {};
struct Neg {};
template <class Op, unsigned S, class Access = Operands>
void unary() {
    const uint32_t a = Access::template get<S>(param[0]);
    uint32_t f;
    const uint32_t r = std::is_same_v<Op, Inc>   ? add_carry<S>(a, 1, 0, f)
                       : std::is_same_v<Op, Dec> ? sub_borrow<S>(a, 1, 0, f)
                                                 : sub_borrow<S>(0, a, 0, f);
    set_flags(std::is_same_v<Op, Neg> ? ARITH : ARITH & ~CF, f);
    Access::template set<S>(param[0], r);
}

// xadd: operand 1 = the sum, operand 2 (a register) = the old operand 1.
template <unsigned S>
void xadd() {
    const uint32_t a = get<S>(param[0]);
    const uint32_t b = get<S>(param[1]);
    const uint32_t r = Add::apply<S>(a, b);
    set<S>(param[1], a);
    set<S>(param[0], r);
}

// cmpxchg: compare the accumulator with operand 1; equal, operand 1 = operand 2; else the
// accumulator = operand 1. The processor writes operand 1 back either way.
template <unsigned S>
void cmpxchg() {
    const uint32_t dest = get<S>(param[0]);
    const uint32_t acc = reg<S>(0);
    Cmp::apply<S>(acc, dest);
    if (eflags & ZF) {
        set<S>(param[0], get<S>(param[1]));
    } else {
        set<S>(param[0], dest);
        set_reg<S>(0, dest);
    }
}

template <class Op>
constexpr exec::Body binary_row(uint32_t op) {
    return {op,
            {binary<Op, 0>, binary<Op, 1>, binary<Op, 2>},
            {binary<Op, 0, Registers>, binary<Op, 1, Registers>, binary<Op, 2, Registers>}};
}
template <class Op>
constexpr exec::Body unary_row(uint32_t op) {
    return {op,
            {unary<Op, 0>, unary<Op, 1>, unary<Op, 2>},
            {unary<Op, 0, Registers>, unary<Op, 1, Registers>, unary<Op, 2, Registers>}};
}

inline constexpr auto arithmetic_rows = std::to_array<exec::Body>({
    binary_row<Add>(ADD),  binary_row<Adc>(ADC),  binary_row<Sub>(SUB),  binary_row<Sbb>(SBB),
    binary_row<Cmp>(CMP),  binary_row<Add>(ADDX), binary_row<Adc>(ADCX), binary_row<Sub>(SUBX),
    binary_row<Sbb>(SBBX), binary_row<Cmp>(CMPX),
    unary_row<Inc>(INC), unary_row<Dec>(DEC), unary_row<Neg>(NEG),
    {XADD, {xadd<0>, xadd<1>, xadd<2>}},
    {CMPXCHG, {cmpxchg<0>, cmpxchg<1>, cmpxchg<2>}},
});

}  // namespace handlers
