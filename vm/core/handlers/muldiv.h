// Multiply and divide: mul, imul in its one-, two- and three-operand forms, div and idiv.
//
// The one-operand forms work on the accumulator pair (ax = al * r/m8, dx:ax, edx:eax). mul and
// imul define CF and OF (set when the high half carries significant bits); SF, ZF and PF are
// undefined, and follow the high half of the full product as on the recorded processor, which
// also sets AF. A zero divisor or a quotient that does not fit raises the divide error before
// any register or flag is written; otherwise div and idiv leave every arithmetic flag
// undefined, and set them as the recorded processor does: SF, ZF and PF from the remainder, AF
// set, CF and OF as each says below.
#pragma once

#include <array>

#include "exec.h"

namespace handlers {
using namespace exec;

// The accumulator pair of a size as one value: ax for byte, dx:ax for word, edx:eax for dword.
template <unsigned S>
inline uint64_t accumulator_pair() {
    if constexpr (S == 0) return reg<1>(0);
    else return (uint64_t{reg<S>(2)} << Size<S>::bits) | reg<S>(0);
}
template <unsigned S>
inline void set_accumulator_pair(uint32_t low, uint32_t high) {
    if constexpr (S == 0) {
        set_reg<1>(0, (low & 0xFF) | ((high & 0xFF) << 8));
    } else {
        set_reg<S>(0, low);
        set_reg<S>(2, high);
    }
}

// The flags of a product whose high half is `high`: CF and OF when it overflowed the low half.
template <unsigned S>
inline void product_flags(uint32_t high, bool overflow) {
    set_flags(ARITH, result_flags<S>(high) | AF | (overflow ? (CF | OF) : 0));
}

template <unsigned S>
void mul() {
    const uint64_t p = uint64_t{reg<S>(0)} * get<S>(param[0]);
    const uint32_t low = static_cast<uint32_t>(p) & Size<S>::mask;
    const uint32_t high = static_cast<uint32_t>(p >> Size<S>::bits) & Size<S>::mask;
    set_accumulator_pair<S>(low, high);
    product_flags<S>(high, high != 0);
}

template <unsigned S>
inline int64_t signed_of(uint32_t v) {
    return static_cast<int32_t>(sign_extend<S>(v));
}

// The signed product truncated to the size, and whether it lost significant bits.
template <unsigned S>
inline bool signed_overflow(int64_t p) {
    return p != static_cast<int64_t>(static_cast<int32_t>(sign_extend<S>(static_cast<uint32_t>(p))));
}

// imul: F6/F7 /5 has one operand; 0F AF multiplies its register by r/m; 69 and 6B put r/m
// times the immediate in the register (both with the register in param[0]).
template <unsigned S>
void imul() {
    if (!(flags & F_CP)) {
        const int64_t p = signed_of<S>(reg<S>(0)) * signed_of<S>(get<S>(param[0]));
        const uint32_t low = static_cast<uint32_t>(p) & Size<S>::mask;
        const uint32_t high = static_cast<uint32_t>(static_cast<uint64_t>(p) >> Size<S>::bits) & Size<S>::mask;
        set_accumulator_pair<S>(low, high);
        product_flags<S>(high, signed_overflow<S>(p));
        return;
    }
    const uint32_t b = get<S>(param[1]);
    const uint32_t a = (flags & F_IMM) ? imm<S>() : get<S>(param[0]);
    const int64_t p = signed_of<S>(a) * signed_of<S>(b);
    const uint32_t low = static_cast<uint32_t>(p) & Size<S>::mask;
    const uint32_t high = static_cast<uint32_t>(static_cast<uint64_t>(p) >> Size<S>::bits) & Size<S>::mask;
    set<S>(param[0], low);
    product_flags<S>(high, signed_overflow<S>(p));
}

template <unsigned S>
void div() {
    const uint64_t divisor = get<S>(param[0]);
    if (divisor == 0) raise_fault(DIVIDE_ERROR);
    const uint64_t dividend = accumulator_pair<S>();
    const uint64_t q = dividend / divisor;
    if (q > Size<S>::mask) raise_fault(DIVIDE_ERROR);
    const uint32_t r = static_cast<uint32_t>(dividend % divisor);
    set_accumulator_pair<S>(static_cast<uint32_t>(q), r);
    // CF and OF: the last trial subtraction of the shift-and-subtract loop borrowed (its
    // quotient bit is 0, or the remainder plus the divisor does not fit the size).
    const bool borrowed = !(q & 1) || r + divisor > Size<S>::mask;
    set_flags(ARITH, result_flags<S>(r) | AF | (borrowed ? (CF | OF) : 0));
}

// idiv: quotients from the most negative value of the size to the most positive fit.
template <unsigned S>
void idiv() {
    const int64_t divisor = signed_of<S>(get<S>(param[0]));
    if (divisor == 0) raise_fault(DIVIDE_ERROR);
    constexpr unsigned pair_bits = 2 * Size<S>::bits;
    const uint64_t pair = accumulator_pair<S>();
    // Sign-extend the pair from its width; 128 bits keep the most negative dividend divided by
    // -1 representable.
    const __int128 dividend = pair_bits == 64 ? static_cast<__int128>(static_cast<int64_t>(pair))
                                              : static_cast<__int128>(static_cast<int64_t>(pair << (64 - pair_bits)) >>
                                                                      (64 - pair_bits));
    const __int128 q = dividend / divisor;
    const __int128 r = dividend % divisor;
    constexpr __int128 lowest = -(static_cast<__int128>(1) << (Size<S>::bits - 1));
    constexpr __int128 highest = (static_cast<__int128>(1) << (Size<S>::bits - 1)) - 1;
    if (q < lowest || q > highest) raise_fault(DIVIDE_ERROR);
    const uint32_t remainder = static_cast<uint32_t>(r) & Size<S>::mask;
    set_accumulator_pair<S>(static_cast<uint32_t>(q), remainder);
    // CF and OF: set for a positive divisor on the recorded processor.
    set_flags(ARITH, result_flags<S>(remainder) | AF | (divisor >= 0 ? (CF | OF) : 0));
}

inline constexpr auto muldiv_rows = std::to_array<exec::Body>({
    {MUL, {mul<0>, mul<1>, mul<2>}},
    {IMUL, {imul<0>, imul<1>, imul<2>}},
    {DIV, {div<0>, div<1>, div<2>}},
    {IDIV, {idiv<0>, idiv<1>, idiv<2>}},
});

}  // namespace handlers
