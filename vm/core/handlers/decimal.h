// Decimal adjust: daa and das (packed BCD in al), aaa and aas (unpacked BCD in ax), aam and aad
// (multiply and divide adjust by their immediate base, 10 in the usual encoding).
//
// The flags the processor leaves undefined here are set as the recorded processor sets them:
// OF as the overflow of the adjusting addition or subtraction in al (0 where there is none),
// and after aad, OF equal to CF.
#pragma once

#include <array>

#include "exec.h"

namespace handlers {
using namespace exec;

inline uint32_t byte_add_overflow(uint32_t a, uint32_t b, uint32_t r) {
    return ((a ^ r) & (b ^ r) & 0x80) ? OF : 0;
}
inline uint32_t byte_sub_overflow(uint32_t a, uint32_t b, uint32_t r) {
    return ((a ^ b) & (a ^ r) & 0x80) ? OF : 0;
}

// daa and das: adjust each digit that overflowed or was carried out of (6 for the low digit,
// 60h for the high one, judged on al as it was); SF, ZF and PF from the new al.
template <unsigned S>
void daa() {
    const uint32_t old_al = reg<0>(0);
    uint32_t adjust = 0, f = 0;
    if ((old_al & 0xF) > 9 || (eflags & AF)) {
        adjust = 6;
        f |= AF;
    }
    if (old_al > 0x99 || (eflags & CF)) {
        adjust += 0x60;
        f |= CF;
    }
    const uint32_t v = (old_al + adjust) & 0xFF;
    set_reg<0>(0, v);
    set_flags(ARITH, f | result_flags<0>(v) | byte_add_overflow(old_al, adjust, v));
}
template <unsigned S>
void das() {
    const uint32_t old_al = reg<0>(0);
    uint32_t adjust = 0, f = 0;
    if ((old_al & 0xF) > 9 || (eflags & AF)) {
        // The borrow out of the low digit's adjustment stays in CF even when the high digit
        // needs none (al 00 with AF set leaves FA and CF set).
        if (old_al < 6) f |= CF;
        adjust = 6;
        f |= AF;
    }
    if (old_al > 0x99 || (eflags & CF)) {
        adjust += 0x60;
        f |= CF;
    }
    const uint32_t v = (old_al - adjust) & 0xFF;
    set_reg<0>(0, v);
    set_flags(ARITH, f | result_flags<0>(v) | byte_sub_overflow(old_al, adjust, v));
}

// aaa and aas: ax + 106h or ax - 106h when the low digit overflowed, then al keeps its low
// nibble; AF and CF report the adjustment. SF, ZF and PF follow al before the nibble mask.
template <unsigned S>
void aaa() {
    const uint32_t ax = reg<1>(0), old_al = ax & 0xFF;
    if ((old_al & 0xF) > 9 || (eflags & AF)) {
        const uint32_t v = (ax + 0x106) & 0xFFFF;
        set_reg<1>(0, v & 0xFF0F);
        set_flags(ARITH, AF | CF | result_flags<0>(v) | byte_add_overflow(old_al, 6, v & 0xFF));
        return;
    }
    set_reg<1>(0, ax & 0xFF0F);
    set_flags(ARITH, result_flags<0>(old_al));
}
template <unsigned S>
void aas() {
    const uint32_t ax = reg<1>(0), old_al = ax & 0xFF;
    if ((old_al & 0xF) > 9 || (eflags & AF)) {
        const uint32_t v = (ax - 0x106) & 0xFFFF;
        set_reg<1>(0, v & 0xFF0F);
        set_flags(ARITH, AF | CF | result_flags<0>(v) | byte_sub_overflow(old_al, 6, v & 0xFF));
        return;
    }
    set_reg<1>(0, ax & 0xFF0F);
    set_flags(ARITH, result_flags<0>(old_al));
}

// aam: ah = al / base, al = al % base; a base of 0 is the divide error. aad: al = ah * base +
// al, ah = 0. SF, ZF and PF from the new al.
template <unsigned S>
void aam() {
    const uint32_t base = mem_code_b();
    if (base == 0) raise_fault(DIVIDE_ERROR);
    const uint32_t a = reg<0>(0);
    const uint32_t v = a % base;
    set_reg<1>(0, ((a / base) << 8) | v);
    set_flags(ARITH, result_flags<0>(v));
}
template <unsigned S>
void aad() {
    const uint32_t base = mem_code_b();
    const uint32_t a = reg<0>(0), scaled = ((reg<1>(0) >> 8) * base) & 0xFF;
    const uint32_t v = (a + scaled) & 0xFF;
    set_reg<1>(0, v);
    const uint32_t f = add_flags<0>(a, scaled, 0, v) & ~OF;
    set_flags(ARITH, f | ((f & CF) ? OF : 0));
}

inline constexpr auto decimal_rows = std::to_array<exec::Body>({
    all_sizes(DAA, daa<0>),
    all_sizes(DAS, das<0>),
    all_sizes(AAA, aaa<0>),
    all_sizes(AAS, aas<0>),
    all_sizes(AAM, aam<0>),
    all_sizes(AAD, aad<0>),
});

}  // namespace handlers
