// The descriptor caches and the segment loads of each mode.
#include "segments.h"

#include "core.h"
#include "handlers/exec.h"
#include "paging.h"
#include "protected.h"

namespace {

// The base comes out as selector x 16, because the zeroed rebase adds nothing to it. Both bounds
// equal the limit, so a word read at FFFEh passes the fast test and one at FFFFh goes to the slow
// check.
constexpr Segment real_segment(unsigned n, uint16_t selector) {
    Segment s{};
    s.limit = 0xFFFF;
    s.read_max = s.write_max = 0xFFFF;
    s.selector = selector;
    s.attributes = n == SREG_CS ? SEG_CODE_RX : SEG_DATA_RW;
    s.index = static_cast<uint8_t>(n);
    s.usable = 1;
    return s;
}

// Both bounds are -1, so even a one-byte access at offset 0 exceeds them. These records hold a
// table or task segment, which programs do not address through a segment register.
constexpr Segment system_segment(unsigned n, uint16_t attributes) {
    Segment s{};
    s.limit = 0xFFFF;
    s.read_max = s.write_max = -1;
    s.attributes = attributes;
    s.index = static_cast<uint8_t>(n);
    s.usable = 1;
    return s;
}

using exec::GENERAL_PROTECTION;
using exec::raise_fault_code;
using exec::SEGMENT_NOT_PRESENT;
using exec::STACK_FAULT;

}  // namespace

constinit Segment segs[8] = {
    real_segment(SREG_ES, 0), real_segment(SREG_CS, 0), real_segment(SREG_SS, 0), real_segment(SREG_DS, 0),
    real_segment(SREG_FS, 0), real_segment(SREG_GS, 0),
    system_segment(LDTR, 0x82), system_segment(TR, 0x8B),
};
// These start with the same bounds real_segment gives, so the fast checks agree with segs before
// the first refresh.
int64_t seg_read_max[6] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
int64_t seg_write_max[6] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
uint32_t seg_base[6];
uint32_t seg_rebase[6];
uint32_t cpl;
uint32_t code_ip_mask = 0xFFFF;
uint32_t stack_mask = 0xFFFF;

namespace {

// Protected mode starts from -1 and raises a bound only for what the attributes grant outright. A
// null selector, a system descriptor, an execute-only code segment and any write to code thus end
// in the slow check.
void bounds_of(Segment& s) {
    if (!descriptor_mode()) {
        // Real and virtual-8086 mode check the limit alone.
        s.read_max = s.write_max = s.limit;
        return;
    }
    const uint16_t a = s.attributes;
    s.read_max = s.write_max = -1;
    if (!s.usable || !(a & SEG_S)) return;
    if (a & SEG_CODE) {
        if (a & SEG_RW) s.read_max = s.limit;
        return;
    }
    if (a & SEG_DC) return;  // expand-down: the slow check knows its range
    s.read_max = s.limit;
    if (a & SEG_RW) s.write_max = s.limit;
}

}  // namespace

void segment_refresh(Segment& s) {
    bounds_of(s);
    // Only the live caches are mirrored in the per-register tables. A copy of a Segment gets its
    // own bounds without disturbing them, and LDTR and TR have no entry there.
    if (s.index < 6 && &s == &segs[s.index]) {
        seg_read_max[s.index] = s.read_max;
        seg_write_max[s.index] = s.write_max;
        seg_base[s.index] = s.base();
        seg_rebase[s.index] = s.rebase;
    }
}

// Only expand-down data can still pass here; its valid offsets lie above the limit. With limit
// 0FFFh and a 16-bit segment, a dword at FFFCh ends at FFFFh and passes, while one at FFFDh ends
// at 10000h and is refused. The 64-bit sum keeps an access near the top of 4 GB from wrapping
// round to a small offset.
bool segment_slow_allows(const Segment& s, uint32_t offset, unsigned bytes, bool write) {
    const uint16_t a = s.attributes;
    const uint64_t last = uint64_t{offset} + bytes - 1;
    const bool expand_down_data = descriptor_mode() && s.usable && (a & SEG_S) && !(a & SEG_CODE) && (a & SEG_DC);
    if (!expand_down_data || (write && !(a & SEG_RW))) return false;
    const uint64_t top = (a & SEG_BIG) ? 0xFFFFFFFFu : 0xFFFFu;
    return offset > s.limit && last <= top;
}

// Real mode reports every limit violation as #GP, as the recorded processor does.
void segment_fault(const Segment& s) {
    raise_fault_code(s.index == SREG_SS && protected_mode() ? STACK_FAULT : GENERAL_PROTECTION, 0);
}

void segment_check_slow(const Segment& s, uint32_t offset, unsigned bytes, bool write) {
    if (!segment_slow_allows(s, offset, bytes, write)) segment_fault(s);
}

void segments_modes() {
    if (descriptor_mode()) {
        const bool big_code = (segs[SREG_CS].attributes & SEG_BIG) != 0;
        wordsize = big_code ? 1 : 0;
        code_ip_mask = big_code ? 0xFFFFFFFFu : 0xFFFFu;
    } else {
        code_ip_mask = 0xFFFF;
        // Virtual-8086 code is 16-bit at level 3, whatever the caches held before.
        if (v86_mode()) {
            wordsize = 0;
            cpl = 3;
        }
    }
    stack_mask = (descriptor_mode() && (segs[SREG_SS].attributes & SEG_BIG)) ? 0xFFFFFFFFu : 0xFFFFu;
    // The loop holds the code segment itself, so it has to pick up the change.
    loop_resync();
}

// Leaves cpusregs alone: the caller has written it already or does so afterwards. Outside
// virtual-8086 mode the limit is kept, so a larger one loaded in protected mode survives the
// return to real mode.
void segment_load_real(unsigned n, uint16_t selector) {
    Segment& s = segs[n];
    s.selector = selector;
    s.set_base(uint32_t{selector} * 16);
    s.usable = 1;
    if (v86_mode()) {
        s.limit = 0xFFFF;
        // The added bits set DPL 3, giving F3h for data and FBh for code.
        s.attributes = (n == SREG_CS ? SEG_CODE_RX : SEG_DATA_RW) | 0x60;
    }
    segment_refresh(s);
}

void segments_follow_selectors() {
    // In protected mode a selector alone does not determine the base, so there is nothing to
    // rebuild it from.
    if (descriptor_mode()) return;
    for (unsigned n = 0; n < 6; ++n)
        if (segs[n].selector != cpusregs[n]) segment_load_real(n, cpusregs[n]);
}

void segments_sync() {
    for (unsigned n = 0; n < 6; ++n) {
        if (!descriptor_mode() && segs[n].selector != cpusregs[n]) segment_load_real(n, cpusregs[n]);
        else segment_refresh(segs[n]);
    }
    segments_modes();
}

void segments_reset() {
    for (unsigned n = 0; n < 6; ++n) {
        segs[n] = real_segment(n, cpusregs[n]);
        segment_refresh(segs[n]);
    }
    segs[LDTR] = system_segment(LDTR, 0x82);
    segs[TR] = system_segment(TR, 0x8B);
    cpl = 0;
    segments_modes();
}

void write_cr0(uint32_t value) {
    // Paging without protection is no mode a 386 has.
    if ((value & (CR0_PG | CR0_PE)) == CR0_PG) raise_fault_code(GENERAL_PROTECTION, 0);
    // Both old states must be taken before cr0 is stored, since protected_mode reads the register
    // itself.
    const bool was = protected_mode();
    const bool was_paged = paging_on;
    crregs[0] = value;
    if (was_paged != paging_wanted()) paging_update();
    // With PE unchanged the bounds still fit the mode, and CPL must not be reset.
    if (was == protected_mode()) return;
    cpl = 0;
    for (unsigned n = 0; n < 6; ++n) {
        if (protected_mode()) {
            segs[n].selector = cpusregs[n];
            segs[n].set_base(uint32_t{cpusregs[n]} * 16);
        }
        segment_refresh(segs[n]);
    }
    segments_modes();
}

// ---- Descriptors.

bool descriptor_peek(uint16_t selector, Descriptor& d) {
    const bool local = (selector & 4) != 0;
    const uint32_t offset = selector & ~7u;
    uint32_t table, limit;
    if (local) {
        if (!segs[LDTR].usable || segs[LDTR].selector < 4) return false;
        table = segs[LDTR].base();
        limit = segs[LDTR].limit;
    } else {
        table = vmgdtbase;
        limit = vmgdtlimit;
    }
    // All eight bytes must fit: with limit 17h, selector 10h ends at 17h and passes, while 18h
    // ends at 1Fh and fails. Selector 0 is not refused here, so callers test for null first.
    if (uint64_t{offset} + 7 > limit) return false;
    const SystemAccess system;
    d.low = exec::read_linear<4>(table + offset);
    d.high = exec::read_linear<4>(table + offset + 4);
    return true;
}

Descriptor descriptor_fetch(uint16_t selector, uint32_t vector, uint32_t* where) {
    Descriptor d;
    // The error code drops the RPL but keeps the table bit: 2Bh gives 28h, 2Fh gives 2Ch.
    if (!descriptor_peek(selector, d)) raise_fault_code(vector, selector & 0xFFFC);
    if (where) {
        const uint32_t table = (selector & 4) ? segs[LDTR].base() : vmgdtbase;
        *where = table + (selector & ~7u);
    }
    return d;
}

// Updates `d` as well as memory, so a cache set from it afterwards carries the accessed bit. An
// entry already marked is not written again.
void descriptor_mark_accessed(uint32_t where, Descriptor& d) {
    if (d.high & 0x100) return;
    d.high |= 0x100;
    const SystemAccess system;
    exec::write_linear<1>(where + 5, (d.high >> 8) & 0xFF);
}

void segment_set(unsigned n, uint16_t selector, const Descriptor& d) {
    Segment& s = segs[n];
    s.selector = selector;
    // set_base subtracts selector x 16, so the selector must be stored first. Selector 8 with base
    // 100000h gives a rebase of FFF80h.
    s.set_base(d.base());
    s.limit = d.limit();
    s.attributes = d.attributes();
    s.usable = 1;
    segment_refresh(s);
    cpusregs[n] = selector;
    if (n == SREG_SS || n == SREG_CS) segments_modes();
}

void segment_set_code(uint16_t selector, const Descriptor& d, unsigned level) {
    cpl = level;
    // The RPL is replaced by the new level, so selector 1Bh entered at level 0 is stored as 18h.
    segment_set(SREG_CS, static_cast<uint16_t>((selector & ~3u) | level), d);
}

void segment_set_null(unsigned n, uint16_t selector) {
    Segment& s = segs[n];
    s.selector = selector;
    s.set_base(0);
    s.limit = 0;
    s.attributes = 0;
    s.usable = 0;
    segment_refresh(s);
    cpusregs[n] = selector;
}

// Every check comes before the first change, so a refused load leaves the register and its cache
// as they were.
void segment_load(unsigned n, uint16_t selector) {
    if (!descriptor_mode()) {
        segment_load_real(n, selector);
        cpusregs[n] = selector;
        return;
    }
    const uint32_t rpl = selector & 3;
    const uint32_t error = selector & 0xFFFC;
    // Selectors 0 to 3 are all null, whatever their RPL.
    if ((selector & 0xFFFC) == 0) {
        if (n == SREG_SS) raise_fault_code(GENERAL_PROTECTION, 0);
        segment_set_null(n, selector);
        return;
    }
    uint32_t where;
    Descriptor d = descriptor_fetch(selector, GENERAL_PROTECTION, &where);
    const unsigned type = d.type();
    const bool code = !d.system() && (type & 8);
    if (n == SREG_SS) {
        // A writable data segment at exactly the current level.
        if (d.system() || code || !(type & 2) || rpl != cpl || d.dpl() != cpl)
            raise_fault_code(GENERAL_PROTECTION, error);
        if (!d.present()) raise_fault_code(STACK_FAULT, error);
    } else {
        if (d.system() || (code && !(type & 2))) raise_fault_code(GENERAL_PROTECTION, error);
        // Data and non-conforming code: no more privileged than CPL and RPL ask.
        const bool conforming = code && (type & 4);
        // The weaker of CPL and RPL counts: at CPL 0, a selector with RPL 3 cannot load a data
        // segment of DPL 0.
        if (!conforming && d.dpl() < (rpl > cpl ? rpl : cpl)) raise_fault_code(GENERAL_PROTECTION, error);
        if (!d.present()) raise_fault_code(SEGMENT_NOT_PRESENT, error);
    }
    descriptor_mark_accessed(where, d);
    segment_set(n, selector, d);
}

// Conforming code may be more privileged than the caller: from CPL 3, DPL 0 passes. Other code
// needs DPL equal to CPL and an RPL no higher than it. Presence is tested last, so a privilege
// fault wins over #NP.
void check_code_target(uint16_t selector, const Descriptor& d) {
    const uint32_t error = selector & 0xFFFC;
    if (d.system() || !(d.type() & 8)) raise_fault_code(GENERAL_PROTECTION, error);
    if (d.type() & 4) {
        if (d.dpl() > cpl) raise_fault_code(GENERAL_PROTECTION, error);
    } else if ((selector & 3) > cpl || d.dpl() != cpl) {
        raise_fault_code(GENERAL_PROTECTION, error);
    }
    if (!d.present()) raise_fault_code(SEGMENT_NOT_PRESENT, error);
}

// ---- The embedder's view.

int VMn_GetSegment(uint32_t n, VMSegment* out) {
    if (n > 7 || !out) return 0;
    const Segment& s = segs[n];
    *out = {s.selector, s.attributes, n < 6 ? selector_base_n(n) : s.base(), s.limit, s.usable};
    return 1;
}

int VMn_SetSegment(uint32_t n, const VMSegment* in) {
    if (n > 7 || !in) return 0;
    Segment& s = segs[n];
    s.selector = in->selector;
    // Keeps the same bits as Descriptor::attributes; bits 8-11 belong to the limit in a
    // descriptor.
    s.attributes = static_cast<uint16_t>(in->attributes & 0xF0FF);
    s.set_base(in->base);
    s.limit = in->limit;
    s.usable = in->usable ? 1 : 0;
    segment_refresh(s);
    // Without this, segments_follow_selectors would see a changed selector in real mode and reload
    // the cache, losing the base given here.
    if (n < 6) cpusregs[n] = in->selector;
    if (n == SREG_CS && descriptor_mode()) cpl = in->selector & 3;
    segments_modes();
    return 1;
}
