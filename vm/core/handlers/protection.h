// The system instructions of protected mode: the local descriptor table and task registers
// (lldt, ltr, sldt, str), the selector checks (lar, lsl, verr, verw) and arpl. A 386 rejects all
// of them in real and virtual-8086 mode.
#pragma once

#include <array>

#include "exec.h"

namespace handlers {
using namespace exec;

namespace protection {

inline void require_protected() {
    if (!descriptor_mode()) invalid_opcode();
}

// sldt, str: the selector, a word in memory, zero-extended in a register.
template <unsigned Register>
void store_selector() {
    require_protected();
    const uint32_t selector = segs[Register].selector;
    if (is_memory(param[0]) || prefixed_size() != 2) set<1>(param[0], selector);
    else set<2>(param[0], selector);
}

inline constexpr unsigned LDT_TYPE = 2, TSS16_AVAILABLE = 1, TSS32_AVAILABLE = 9;

// lldt: an LDT descriptor of the GDT, or a null selector, which leaves no LDT.
inline void lldt() {
    require_protected();
    require_level0();
    const auto selector = static_cast<uint16_t>(get<1>(param[0]));
    Segment& ldt = segs[LDTR];
    if ((selector & 0xFFFC) == 0) {
        ldt_set_null(selector);
        return;
    }
    if (selector & 4) raise_fault_code(GENERAL_PROTECTION, selector & 0xFFFC);
    const Descriptor d = descriptor_fetch(selector, GENERAL_PROTECTION);
    if (!d.system() || d.type() != LDT_TYPE) raise_fault_code(GENERAL_PROTECTION, selector & 0xFFFC);
    if (!d.present()) raise_fault_code(SEGMENT_NOT_PRESENT, selector & 0xFFFC);
    ldt.selector = selector;
    ldt.set_base(d.base());
    ldt.limit = d.limit();
    ldt.attributes = d.attributes();
    ldt.usable = 1;
}

// ltr: an available TSS of the GDT, which it marks busy.
inline void ltr() {
    require_protected();
    require_level0();
    const auto selector = static_cast<uint16_t>(get<1>(param[0]));
    if ((selector & 0xFFFC) == 0) raise_fault_code(GENERAL_PROTECTION, 0);
    if (selector & 4) raise_fault_code(GENERAL_PROTECTION, selector & 0xFFFC);
    uint32_t where;
    Descriptor d = descriptor_fetch(selector, GENERAL_PROTECTION, &where);
    if (!d.system() || (d.type() != TSS16_AVAILABLE && d.type() != TSS32_AVAILABLE))
        raise_fault_code(GENERAL_PROTECTION, selector & 0xFFFC);
    if (!d.present()) raise_fault_code(SEGMENT_NOT_PRESENT, selector & 0xFFFC);
    d.high |= 0x200;  // busy
    write_linear<1>(where + 5, (d.high >> 8) & 0xFF);
    Segment& tr = segs[TR];
    tr.selector = selector;
    tr.set_base(d.base());
    tr.limit = d.limit();
    tr.attributes = d.attributes();
    tr.usable = 1;
}

// The descriptor a selector check may look at: present in its table, of a kind the instruction
// accepts, and visible at CPL and RPL (conforming code segments always are). ZF reports it.
enum class Check { lar, lsl, verr, verw };
template <Check C>
bool visible(uint16_t selector, Descriptor& d) {
    if ((selector & 0xFFFC) == 0 || !descriptor_peek(selector, d)) return false;
    const unsigned type = d.type();
    if (d.system()) {
        if constexpr (C == Check::verr || C == Check::verw) return false;
        constexpr unsigned lar_types = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 9) |
                                       (1u << 11) | (1u << 12);
        constexpr unsigned lsl_types = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 9) | (1u << 11);
        if (!(((C == Check::lar) ? lar_types : lsl_types) >> type & 1)) return false;
    } else {
        const bool code = (type & 8) != 0;
        if constexpr (C == Check::verr) {
            if (code && !(type & 2)) return false;
        }
        if constexpr (C == Check::verw) {
            if (code || !(type & 2)) return false;
        }
        if (code && (type & 4)) return true;  // conforming
    }
    const unsigned rpl = selector & 3;
    return d.dpl() >= cpl && d.dpl() >= rpl;
}

template <unsigned S>
void lar() {
    require_protected();
    Descriptor d;
    const bool ok = visible<Check::lar>(static_cast<uint16_t>(get<1>(param[1])), d);
    set_flags(ZF, ok ? ZF : 0);
    if (ok) set<S>(param[0], d.high & (S == 2 ? 0x00FFFF00u : 0xFF00u));
}
template <unsigned S>
void lsl() {
    require_protected();
    Descriptor d;
    const bool ok = visible<Check::lsl>(static_cast<uint16_t>(get<1>(param[1])), d);
    set_flags(ZF, ok ? ZF : 0);
    if (ok) set<S>(param[0], d.limit() & Size<S>::mask);
}
template <Check C>
void verify() {
    require_protected();
    Descriptor d;
    set_flags(ZF, visible<C>(static_cast<uint16_t>(get<1>(param[0])), d) ? ZF : 0);
}

// arpl: raises the destination selector's RPL to the source's.
inline void arpl() {
    require_protected();
    const uint32_t dest = get<1>(param[0]);
    const uint32_t src = get<1>(param[1]);
    if ((dest & 3) < (src & 3)) {
        set<1>(param[0], (dest & ~3u) | (src & 3));
        set_flags(ZF, ZF);
    } else {
        set_flags(ZF, 0);
    }
}

}  // namespace protection

inline constexpr auto protection_rows = std::to_array<exec::Body>({
    all_sizes(SLDT, protection::store_selector<LDTR>),
    all_sizes(STR, protection::store_selector<TR>),
    all_sizes(LLDT, protection::lldt),
    all_sizes(LTR, protection::ltr),
    all_sizes(VERR, protection::verify<protection::Check::verr>),
    all_sizes(VERW, protection::verify<protection::Check::verw>),
    all_sizes(ARPL, protection::arpl),
    {LAR, {protection::lar<1>, protection::lar<1>, protection::lar<2>}},
    {LSL, {protection::lsl<1>, protection::lsl<1>, protection::lsl<2>}},
});

}  // namespace handlers
