// Data transfer: mov in every form (general, immediate, direct address, segment, control and
// debug registers), movzx, movsx, cmovcc, xchg, xlat, lea, the far-pointer loads, cbw/cwde,
// cwd/cdq, bswap.
#pragma once

#include <array>

#include "../paging.h"
#include "exec.h"

namespace handlers {
using namespace exec;

// mov: the immediate forms C6/C7 are only defined with reg 0.
template <unsigned S, class Access = Operands>
void mov() {
    if ((flags & F_IMM) && modrm_reg() != 0) invalid_opcode();
    Access::template set<S>(param[0], source<S, Access>());
}

// 8C and 8E: a segment register moves as a word; 8C into a general register at dword size
// fills the whole register. cs cannot be loaded, and 6 and 7 name no segment register.
inline unsigned segment_operand(uint32_t desc) {
    const unsigned n = (desc >> 8) & 7;
    if (n > 5) invalid_opcode();
    return n;
}
template <unsigned S>
void mov_segment() {
    if ((param[0] & 0xFF) == OPD_SEGMENT) {
        const unsigned n = segment_operand(param[0]);
        if (n == 1) invalid_opcode();
        load_sreg(n, get<1>(param[1]));
        return;
    }
    const uint32_t v = cpusregs[segment_operand(param[1])];
    if (is_memory(param[0])) set<1>(param[0], v);
    else set<S == 2 ? 2 : 1>(param[0], v);
}

// mov to and from control and debug registers: always 32 bits. A 386 has cr0, cr2 and cr3.
template <unsigned S>
void mov_control() {
    const bool to_control = (param[0] & 0xFF) == OPD_CONTROL;
    const unsigned n = ((to_control ? param[0] : param[1]) >> 8) & 7;
    if (n == 1 || n > 3) invalid_opcode();
    require_level0();
    const uint32_t v = get<2>(param[1]);
    if (to_control && n == 0) write_cr0(v);
    else set<2>(param[0], v);
    // Every write of cr3 empties the translation cache, the same value too.
    if (to_control && n == 3) paging_update();
}
template <unsigned S>
void mov_debug() {
    require_level0();
    set<2>(param[0], get<2>(param[1]));
}

template <unsigned S>
void movzx8() { set<S>(param[0], get<0>(param[1])); }
template <unsigned S>
void movzx16() { set<S>(param[0], get<1>(param[1])); }
template <unsigned S>
void movsx8() { set<S>(param[0], sign_extend<0>(get<0>(param[1])) & Size<S>::mask); }
template <unsigned S>
void movsx16() { set<S>(param[0], sign_extend<1>(get<1>(param[1])) & Size<S>::mask); }

// cmovcc reads its source whether or not the condition holds.
template <class Condition, unsigned S>
void cmov() {
    const uint32_t v = get<S>(param[1]);
    if (holds<Condition>()) set<S>(param[0], v);
}

template <unsigned S>
void xchg() {
    const uint32_t a = get<S>(param[0]);
    const uint32_t b = get<S>(param[1]);
    set<S>(param[0], b);
    set<S>(param[1], a);
}

// xlat: al = the byte at ds:(bx + al), or ds:(ebx + al) under 0x67.
template <unsigned S>
void xlat() {
    const uint32_t offset = address32() ? cpuregs[3] + reg<0>(0) : (cpuregs[3] + reg<0>(0)) & 0xFFFF;
    set_reg<0>(0, read_at<1>(data_segment(), offset));
}

// lea: the operand's offset at the operand size. The register form is invalid.
template <unsigned S>
void lea() {
    if (!is_memory(param[1])) invalid_opcode();
    set_reg<S>((param[0] >> 8) & 7, ea_offset & Size<S>::mask);
}

// les, lds, lss, lfs, lgs: offset then selector from memory. The register form is invalid.
template <unsigned Segment>
struct FarPointerLoad {
    static constexpr unsigned segment = Segment;
};
struct Les : FarPointerLoad<0> {};
struct Lss : FarPointerLoad<2> {};
struct Lds : FarPointerLoad<3> {};
struct Lfs : FarPointerLoad<4> {};
struct Lgs : FarPointerLoad<5> {};
template <class Load, unsigned S>
void load_far_pointer() {
    if (!is_memory(param[1])) invalid_opcode();
    const uint32_t offset = read_ea<S>();
    const uint32_t selector = read_ea<1>(Size<S>::bytes);
    // Unlike mov ss and pop ss, lss opens no interrupt shadow: it writes ss and sp together.
    if constexpr (Load::segment == SS_REG) segment_load(SS_REG, static_cast<uint16_t>(selector));
    else load_sreg(Load::segment, selector);
    // After the segment: a load that faults leaves the register as it was.
    set_reg<S>((param[0] >> 8) & 7, offset);
}

// cbw: ax = al sign-extended; cwde: eax = ax sign-extended.
template <unsigned S>
void cbw() {
    if constexpr (S == 2) cpuregs[0] = sign_extend<1>(cpuregs[0]);
    else set_reg<1>(0, sign_extend<0>(cpuregs[0]));
}
// cwd: dx = the sign of ax; cdq: edx = the sign of eax.
template <unsigned S>
void cwd() {
    if constexpr (S == 2) cpuregs[2] = (cpuregs[0] & 0x80000000u) ? 0xFFFFFFFFu : 0;
    else set_reg<1>(2, (cpuregs[0] & 0x8000) ? 0xFFFF : 0);
}

// bswap at word size leaves the register's low word zero, as 486-class processors do. Its row
// carries F_DP, which makes it a dword in 16-bit mode with or without 0x66; in 32-bit mode the
// same bit turns the size to word with or without the prefix, so there the dword is taken.
template <unsigned S>
void bswap() {
    const unsigned n = (param[0] >> 8) & 7;
    const uint32_t v = cpuregs[n];
    if (S == 2 || wordsize) cpuregs[n] = __builtin_bswap32(v);
    else set_reg<1>(n, 0);
}

template <class Condition>
constexpr exec::Body cmov_row(uint32_t op) {
    return {op, {cmov<Condition, 0>, cmov<Condition, 1>, cmov<Condition, 2>}};
}
template <class Load>
constexpr exec::Body far_pointer_row(uint32_t op) {
    return {op, {load_far_pointer<Load, 1>, load_far_pointer<Load, 1>, load_far_pointer<Load, 2>}};
}

inline constexpr auto data_transfer_rows = std::to_array<exec::Body>({
    {MOV, {mov<0>, mov<1>, mov<2>}, {mov<0, Registers>, mov<1, Registers>, mov<2, Registers>}},
    {MOVSG, {mov_segment<1>, mov_segment<1>, mov_segment<2>}},
    {MOVC, {mov_control<2>, mov_control<2>, mov_control<2>}},
    {MOVD, {mov_debug<2>, mov_debug<2>, mov_debug<2>}},
    {MOVZX8, {movzx8<1>, movzx8<1>, movzx8<2>}},
    {MOVZX16, {movzx16<1>, movzx16<1>, movzx16<2>}},
    {MOVSX8, {movsx8<1>, movsx8<1>, movsx8<2>}},
    {MOVSX16, {movsx16<1>, movsx16<1>, movsx16<2>}},
    cmov_row<Overflow>(CMOVO),      cmov_row<NoOverflow>(CMOVNO),     cmov_row<Below>(CMOVC),
    cmov_row<AboveOrEqual>(CMOVNC), cmov_row<Equal>(CMOVZ),           cmov_row<NotEqual>(CMOVNZ),
    cmov_row<BelowOrEqual>(CMOVCZ), cmov_row<Above>(CMOVNCZ),         cmov_row<Sign>(CMOVS),
    cmov_row<NoSign>(CMOVNS),       cmov_row<Parity>(CMOVP),          cmov_row<NoParity>(CMOVNP),
    cmov_row<Less>(CMOVL),          cmov_row<GreaterOrEqual>(CMOVNL), cmov_row<LessOrEqual>(CMOVLE),
    cmov_row<Greater>(CMOVNLE),
    {XCHG, {xchg<0>, xchg<1>, xchg<2>}},
    {XLAT, {xlat<0>, xlat<0>, xlat<0>}},
    {LEA, {lea<1>, lea<1>, lea<2>}},
    far_pointer_row<Les>(LES), far_pointer_row<Lds>(LDS), far_pointer_row<Lss>(LSS),
    far_pointer_row<Lfs>(LFS), far_pointer_row<Lgs>(LGS),
    {CBW, {cbw<1>, cbw<1>, cbw<2>}},
    {CWD, {cwd<1>, cwd<1>, cwd<2>}},
    {BSWAP, {bswap<1>, bswap<1>, bswap<2>}},
});

}  // namespace handlers
