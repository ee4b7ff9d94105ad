// Bit operations and setcc: bt, bts, btr, btc (0F A3/AB/B3/BB by a register, 0F BA /4-/7 by an
// immediate byte), bsf and bsr, and setcc (0F 90-9F).
#pragma once

#include <array>

#include "exec.h"

namespace handlers {
using namespace exec;

// What each bit test does to the selected bit after copying it to CF.
struct BitTest {
    static constexpr bool writes = false;
    static uint32_t apply(uint32_t v, uint32_t) { return v; }
};
struct BitSet {
    static constexpr bool writes = true;
    static uint32_t apply(uint32_t v, uint32_t bit) { return v | bit; }
};
struct BitReset {
    static constexpr bool writes = true;
    static uint32_t apply(uint32_t v, uint32_t bit) { return v & ~bit; }
};
struct BitComplement {
    static constexpr bool writes = true;
    static uint32_t apply(uint32_t v, uint32_t bit) { return v ^ bit; }
};

// The bit offset of a register form on a memory operand is signed and reaches past the operand:
// the word or dword at ea + size * (offset >> log2(bits)), within the address size. Every other
// offset selects a bit of the operand itself, taken modulo its width.
template <class Op, unsigned S>
void bit_op() {
    constexpr unsigned bits = Size<S>::bits;
    const bool by_register = !(flags & F_IMM);
    const uint32_t offset = by_register ? get<S>(param[1]) : mem_code_b();
    const uint32_t bit = 1u << (offset & (bits - 1));
    if (by_register && is_memory(param[0])) {
        const int32_t index = static_cast<int32_t>(sign_extend<S>(offset)) >> (S == 2 ? 5 : 4);
        const uint32_t address_mask = address32() ? 0xFFFFFFFFu : 0xFFFFu;
        const uint32_t at = (ea_offset + static_cast<uint32_t>(index) * Size<S>::bytes) & address_mask;
        const uint32_t v = read_at_base<Size<S>::bytes>(ea_segment, ea_base, at);
        if constexpr (Op::writes) write_at_base<Size<S>::bytes>(ea_segment, ea_base, at, Op::apply(v, bit));
        set_flags(CF, (v & bit) ? CF : 0);
        return;
    }
    const uint32_t v = get<S>(param[0]);
    if constexpr (Op::writes) set<S>(param[0], Op::apply(v, bit));
    set_flags(CF, (v & bit) ? CF : 0);
}

// bsf and bsr: the index of the lowest or highest set bit of r/m in the register, ZF clear; a
// source of 0 sets ZF and leaves the register alone.
struct Bsf {
    static constexpr bool forward = true;
};
struct Bsr {
    static constexpr bool forward = false;
};
template <class Direction, unsigned S>
void bit_scan() {
    const uint32_t v = get<S>(param[1]);
    if (v == 0) {
        set_flags(ZF, ZF);
        return;
    }
    const uint32_t index = Direction::forward ? static_cast<uint32_t>(__builtin_ctz(v)) : 31u - static_cast<uint32_t>(__builtin_clz(v));
    set<S>(param[0], index);
    set_flags(ZF, 0);
}

// setcc: the r/m byte is 1 when the condition holds, else 0.
template <class Condition>
void setcc() {
    set<0>(param[0], holds<Condition>() ? 1 : 0);
}

template <class Op>
constexpr exec::Body bit_row(uint32_t op) {
    // No byte form: the byte slot is never dispatched.
    return {op, {bit_op<Op, 1>, bit_op<Op, 1>, bit_op<Op, 2>}};
}
template <class Condition>
constexpr exec::Body setcc_row() {
    return all_sizes(SETO + Condition::code, setcc<Condition>);
}

inline constexpr auto bits_rows = std::to_array<exec::Body>({
    bit_row<BitTest>(BT), bit_row<BitSet>(BTS), bit_row<BitReset>(BTR), bit_row<BitComplement>(BTC),
    {BSF, {bit_scan<Bsf, 1>, bit_scan<Bsf, 1>, bit_scan<Bsf, 2>}},
    {BSR, {bit_scan<Bsr, 1>, bit_scan<Bsr, 1>, bit_scan<Bsr, 2>}},
    setcc_row<Overflow>(),     setcc_row<NoOverflow>(),     setcc_row<Below>(),
    setcc_row<AboveOrEqual>(), setcc_row<Equal>(),          setcc_row<NotEqual>(),
    setcc_row<BelowOrEqual>(), setcc_row<Above>(),          setcc_row<Sign>(),
    setcc_row<NoSign>(),       setcc_row<Parity>(),         setcc_row<NoParity>(),
    setcc_row<Less>(),         setcc_row<GreaterOrEqual>(), setcc_row<LessOrEqual>(),
    setcc_row<Greater>(),
});

}  // namespace handlers
