// Shifts and rotates: rol, ror, rcl, rcr, shl, shr, sar by 1 (D0/D1), by cl (D2/D3) and by an
// immediate byte (C0/C1), and the double-precision shld and shrd (0F A4/A5/AC/AD).
//
// The count is masked to five bits, as a 386 does; a masked count of 0 leaves the operand and
// every flag alone. Each operation yields its result and CF and OF; SF, ZF and PF come from the
// result for the shifts, while the rotates keep them.
#pragma once

#include <array>

#include "exec.h"

namespace handlers {
using namespace exec;

// The count of a shift or rotate: 1 (F_ONE, no byte in the stream), cl, or the immediate byte.
inline unsigned shift_count() {
    if (flags & F_ONE) return 1;
    if (flags & F_CL) return reg<0>(1) & 31;
    return mem_code_b() & 31;
}

struct ShiftResult {
    uint32_t value;
    uint32_t flags;  // CF and OF, and for the shifts SF, ZF, PF and AF
    uint32_t which;  // the flags the operation writes
};

// Rotates leave SF, ZF, PF and AF. OF is the count-1 rule applied to the final result, which is
// what the recorded processor reports for every count.
struct Rol {
    template <unsigned S>
    static ShiftResult apply(uint32_t a, unsigned count) {
        constexpr unsigned bits = Size<S>::bits;
        const unsigned n = count % bits;
        const uint32_t r = n ? ((a << n) | (a >> (bits - n))) & Size<S>::mask : a;
        const uint32_t cf = r & 1;
        const uint32_t of = ((r >> (bits - 1)) ^ cf) & 1;
        return {r, (cf ? CF : 0) | (of ? OF : 0), CF | OF};
    }
};
struct Ror {
    template <unsigned S>
    static ShiftResult apply(uint32_t a, unsigned count) {
        constexpr unsigned bits = Size<S>::bits;
        const unsigned n = count % bits;
        const uint32_t r = n ? ((a >> n) | (a << (bits - n))) & Size<S>::mask : a;
        const uint32_t cf = (r >> (bits - 1)) & 1;
        const uint32_t of = cf ^ ((r >> (bits - 2)) & 1);
        return {r, (cf ? CF : 0) | (of ? OF : 0), CF | OF};
    }
};

// rcl and rcr rotate the operand and CF together, bits + 1 wide: at byte and word size the
// count is taken modulo 9 and 17 (a dword's five-bit count is already below 33).
struct Rcl {
    template <unsigned S>
    static ShiftResult apply(uint32_t a, unsigned count) {
        constexpr unsigned bits = Size<S>::bits;
        const unsigned n = count % (bits + 1);
        const uint64_t wide = (uint64_t{(eflags & CF) ? 1u : 0u} << bits) | a;
        const uint64_t rotated = n ? ((wide << n) | (wide >> (bits + 1 - n))) : wide;
        const uint32_t r = static_cast<uint32_t>(rotated) & Size<S>::mask;
        const uint32_t cf = static_cast<uint32_t>(rotated >> bits) & 1;
        const uint32_t of = ((r >> (bits - 1)) ^ cf) & 1;
        return {r, (cf ? CF : 0) | (of ? OF : 0), CF | OF};
    }
};
struct Rcr {
    template <unsigned S>
    static ShiftResult apply(uint32_t a, unsigned count) {
        constexpr unsigned bits = Size<S>::bits;
        const unsigned n = count % (bits + 1);
        const uint64_t wide = (uint64_t{(eflags & CF) ? 1u : 0u} << bits) | a;
        const uint64_t rotated = n ? ((wide >> n) | (wide << (bits + 1 - n))) : wide;
        const uint32_t r = static_cast<uint32_t>(rotated) & Size<S>::mask;
        const uint32_t cf = static_cast<uint32_t>(rotated >> bits) & 1;
        const uint32_t of = ((r >> (bits - 1)) ^ (r >> (bits - 2))) & 1;
        return {r, (cf ? CF : 0) | (of ? OF : 0), CF | OF};
    }
};

// The shifts write SF, ZF and PF from the result; a count beyond the operand's width shifts
// every bit out (CF 0 for shl and shr, the sign for sar). AF, which the processor leaves
// undefined, is what the recorded processor shows: bit 4 of the result after a left shift, set
// after a right shift.
inline constexpr uint32_t SHIFT_FLAGS = ARITH;
inline uint32_t left_shift_af(uint32_t r) { return r & AF; }

struct Shl {
    template <unsigned S>
    static ShiftResult apply(uint32_t a, unsigned count) {
        constexpr unsigned bits = Size<S>::bits;
        const uint32_t r = count < bits ? (a << count) & Size<S>::mask : 0;
        const uint32_t cf = count <= bits ? (a >> (bits - count)) & 1 : 0;
        const uint32_t of = ((r >> (bits - 1)) ^ cf) & 1;
        return {r, result_flags<S>(r) | left_shift_af(r) | (cf ? CF : 0) | (of ? OF : 0), SHIFT_FLAGS};
    }
};
struct Shr {
    template <unsigned S>
    static ShiftResult apply(uint32_t a, unsigned count) {
        constexpr unsigned bits = Size<S>::bits;
        const uint32_t r = count < bits ? a >> count : 0;
        const uint32_t cf = count <= bits ? (a >> (count - 1)) & 1 : 0;
        // OF is the operand's sign for a count of 1, and clear for larger counts as on the
        // recorded processor.
        const uint32_t of = count == 1 ? (a >> (bits - 1)) & 1 : 0;
        return {r, result_flags<S>(r) | AF | (cf ? CF : 0) | (of ? OF : 0), SHIFT_FLAGS};
    }
};
struct Sar {
    template <unsigned S>
    static ShiftResult apply(uint32_t a, unsigned count) {
        constexpr unsigned bits = Size<S>::bits;
        const int32_t s = static_cast<int32_t>(sign_extend<S>(a));
        const unsigned n = count < bits ? count : bits - 1;
        const uint32_t r = static_cast<uint32_t>(s >> n) & Size<S>::mask;
        const uint32_t cf = count < bits ? static_cast<uint32_t>(s >> (count - 1)) & 1 : (a >> (bits - 1)) & 1;
        return {r, result_flags<S>(r) | AF | (cf ? CF : 0), SHIFT_FLAGS};
    }
};

template <class Op, unsigned S, class Access = Operands>
void shift() {
    const unsigned count = shift_count();
    const uint32_t a = Access::template get<S>(param[0]);
    if (count == 0) return;
    const ShiftResult r = Op::template apply<S>(a, count);
    Access::template set<S>(param[0], r.value);
    set_flags(r.which, r.flags);
}

// shld and shrd: operand 1 shifted, the vacated bits filled from operand 2 (a register), by an
// immediate byte or cl. At word size a count above 16 leaves the result undefined; here the
// operands then act as the 48-bit chain operand 1 : operand 2 : operand 1.
template <unsigned S>
uint64_t double_chain(uint32_t dest, uint32_t src) {
    constexpr unsigned bits = Size<S>::bits;
    if constexpr (S == 2) return (uint64_t{dest} << 32) | src;
    else return (uint64_t{dest} << (2 * bits)) | (uint64_t{src} << bits) | dest;
}

template <unsigned S>
void shld() {
    constexpr unsigned bits = Size<S>::bits;
    constexpr unsigned width = S == 2 ? 64 : 3 * bits;
    const uint32_t dest = get<S>(param[0]);
    const uint32_t src = get<S>(param[1]);
    const unsigned count = shift_count();
    if (count == 0) return;
    const uint64_t chain = double_chain<S>(dest, src);
    const uint32_t r = static_cast<uint32_t>(chain >> (width - bits - count)) & Size<S>::mask;
    const uint32_t cf = static_cast<uint32_t>(chain >> (width - count)) & 1;
    const uint32_t of = ((r ^ dest) >> (bits - 1)) & 1;
    set<S>(param[0], r);
    set_flags(SHIFT_FLAGS, result_flags<S>(r) | left_shift_af(r) | (cf ? CF : 0) | (of ? OF : 0));
}

template <unsigned S>
void shrd() {
    constexpr unsigned bits = Size<S>::bits;
    const uint32_t dest = get<S>(param[0]);
    const uint32_t src = get<S>(param[1]);
    const unsigned count = shift_count();
    if (count == 0) return;
    // The chain from the other end: operand 2 above operand 1 (and operand 2 again at word
    // size), shifted right.
    uint64_t chain;
    if constexpr (S == 2) chain = (uint64_t{src} << 32) | dest;
    else chain = (uint64_t{src} << (2 * bits)) | (uint64_t{dest} << bits) | src;
    const unsigned low = S == 2 ? 0 : bits;
    const uint32_t r = static_cast<uint32_t>(chain >> (low + count)) & Size<S>::mask;
    const uint32_t cf = static_cast<uint32_t>(chain >> (low + count - 1)) & 1;
    const uint32_t of = ((r ^ dest) >> (bits - 1)) & 1;
    set<S>(param[0], r);
    set_flags(SHIFT_FLAGS, result_flags<S>(r) | AF | (cf ? CF : 0) | (of ? OF : 0));
}

template <class Op>
constexpr exec::Body shift_row(uint32_t op) {
    return {op,
            {shift<Op, 0>, shift<Op, 1>, shift<Op, 2>},
            {shift<Op, 0, Registers>, shift<Op, 1, Registers>, shift<Op, 2, Registers>}};
}

inline constexpr auto shifts_rows = std::to_array<exec::Body>({
    shift_row<Rol>(ROL), shift_row<Ror>(ROR), shift_row<Rcl>(RCL), shift_row<Rcr>(RCR),
    shift_row<Shl>(SHL), shift_row<Shr>(SHR), shift_row<Sar>(SAR),
    // 0F A4/A5/AC/AD are word and dword only.
    {SHLD, {shld<1>, shld<1>, shld<2>}},
    {SHRD, {shrd<1>, shrd<1>, shrd<2>}},
});

}  // namespace handlers
