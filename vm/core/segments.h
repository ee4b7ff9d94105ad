// Segments as the processor holds them: a descriptor cache per segment register (base, limit,
// attributes), loaded from the selector alone in real mode and from the GDT or LDT in protected
// mode, with the checks and faults of each kind of load; the LDTR and TR caches; CPL.
//
// Every access through a segment is one test against a precomputed bound (`read_max`,
// `write_max`): the limit where the access is allowed, -1 where it never is or needs a closer
// look (a null selector, an expand-down segment, a write to a read-only one). The closer look is
// segment_check_slow, which passes or faults.
#pragma once

#include <cstdint>

#include "vm.h"

// 32 bytes, so that a register's cache is one shift away.
struct Segment {
    int64_t read_max;     // the highest offset a read may touch, or -1: see segment_check_slow
    int64_t write_max;
    uint32_t limit;       // in bytes, after the granularity bit
    uint32_t rebase;      // base - selector x 16 (mod 2^32); a real-mode load makes it 0
    uint16_t selector;
    uint16_t attributes;  // descriptor byte 5 in bits 0-7, the high nibble of byte 6 in 12-15
    uint8_t index;        // its register number (es 0, cs 1, ss 2, ds 3, fs 4, gs 5)
    uint8_t usable;       // 0 after a null selector in protected mode

    uint32_t base() const { return uint32_t{selector} * 16 + rebase; }
    // After the selector.
    void set_base(uint32_t base) { rebase = base - uint32_t{selector} * 16; }
};
static_assert(sizeof(Segment) == 32);

inline constexpr unsigned SREG_ES = 0, SREG_CS = 1, SREG_SS = 2, SREG_DS = 3, SREG_FS = 4, SREG_GS = 5;

// es..gs, then LDTR (6) and TR (7), whose caches the same record holds.
extern Segment segs[8];
inline constexpr unsigned LDTR = 6, TR = 7;

// The current privilege level (0 in real mode, 3 in virtual-8086 mode).
extern uint32_t cpl;
// The offset mask of code fetch (0xFFFF in a 16-bit code segment) and of the stack pointer
// (0xFFFF unless ss is a 32-bit stack segment).
extern uint32_t code_ip_mask;
extern uint32_t stack_mask;

// Attribute bits.
inline constexpr uint16_t SEG_ACCESSED = 0x01, SEG_RW = 0x02, SEG_DC = 0x04, SEG_CODE = 0x08;
inline constexpr uint16_t SEG_S = 0x10, SEG_PRESENT = 0x80, SEG_BIG = 0x4000, SEG_GRANULAR = 0x8000;
inline constexpr uint16_t SEG_DATA_RW = SEG_PRESENT | SEG_S | SEG_RW | SEG_ACCESSED;  // 0x93
inline constexpr uint16_t SEG_CODE_RX = SEG_DATA_RW | SEG_CODE;                      // 0x9B
inline constexpr unsigned seg_dpl(uint16_t attributes) { return (attributes >> 5) & 3; }

inline constexpr uint32_t EFLAGS_NT = 0x4000, EFLAGS_RF = 0x10000, EFLAGS_VM = 0x20000;
inline constexpr uint32_t CR0_PE = 0x1, CR0_MP = 0x2, CR0_EM = 0x4, CR0_TS = 0x8, CR0_ET = 0x10;
inline constexpr uint32_t CR0_WP = 0x10000, CR0_PG = 0x80000000u;

inline bool protected_mode() { return (crregs[0] & CR0_PE) != 0; }
inline bool v86_mode() { return (eflags & EFLAGS_VM) != 0 && protected_mode(); }
// Protected mode proper: descriptors, privilege (not real mode, not virtual-8086).
inline bool descriptor_mode() { return protected_mode() && !(eflags & EFLAGS_VM); }

// The base of a segment register, as its cache holds it: the selector x 16 after a real-mode
// load, the descriptor's base after a protected-mode one, kept after the return to real mode
// until the register is loaded again. A selector the embedder writes in real mode counts once
// its callback returns, or at the next pass of the loop (segments_follow_selectors).
inline uint32_t segment_base_n(unsigned n);
inline uint32_t segment_base_of(const Segment& s) { return segment_base_n(s.index); }

// The bounds of a cache from its limit and attributes, as the mode reads them.
void segment_refresh(Segment& s);

// A real-mode (or virtual-8086) load: base = selector x 16; the limit and attributes stay.
void segment_load_real(unsigned n, uint16_t selector);
// Real and virtual-8086 mode: caches whose selector the embedder has changed are reloaded as
// such a load does. Also sets the mode's fetch and stack masks and wordsize from the caches.
void segments_sync();
// Sets code_ip_mask, stack_mask and wordsize (in protected mode from cs and ss; 16-bit in
// virtual-8086 mode, which also sets CPL 3).
void segments_modes();
// Real and virtual-8086 mode: the caches whose selector the embedder has written (in a callback)
// reloaded as a real-mode load does; nothing in protected mode, whose caches only loads change.
void segments_follow_selectors();
// The caches of a machine just set up: every register as a real-mode load of its selector leaves
// it, with the limit FFFFh.
void segments_reset();

// An access of `bytes` at `offset` that failed the fast bound: passes (expand-down segments
// inside their range) or faults (#SS(0) for ss, #GP(0) for the others).
void segment_check_slow(const Segment& s, uint32_t offset, unsigned bytes, bool write);
// Its two halves: whether the access is allowed after all, and the fault of the segment.
bool segment_slow_allows(const Segment& s, uint32_t offset, unsigned bytes, bool write);
[[noreturn]] void segment_fault(const Segment& s);

// The bounds and base of es..gs again, by register number, where every access reads them (a
// table of each, indexed without a multiply); segment_refresh keeps them. Every write of a
// selector in the machine goes through a load that refreshes them.
extern int64_t seg_read_max[6], seg_write_max[6];
extern uint32_t seg_base[6];
inline uint32_t segment_base_n(unsigned n) { return seg_base[n]; }
// Code fetch and the effective-address calculators take the base from the selector itself
// (selector x 16 plus the cache's rebase), so that they also serve the host and the tests
// outside the loop with a selector just written.
extern uint32_t seg_rebase[6];
inline uint32_t selector_base_n(unsigned n) { return uint32_t{cpusregs[n]} * 16 + seg_rebase[n]; }
inline uint32_t code_base() { return selector_base_n(SREG_CS); }

template <unsigned Bytes>
inline void segment_check_read_n(unsigned n, uint32_t offset) {
    if (int64_t{offset} + (Bytes - 1) > seg_read_max[n]) [[unlikely]] segment_check_slow(segs[n], offset, Bytes, false);
}
template <unsigned Bytes>
inline void segment_check_write_n(unsigned n, uint32_t offset) {
    if (int64_t{offset} + (Bytes - 1) > seg_write_max[n]) [[unlikely]] segment_check_slow(segs[n], offset, Bytes, true);
}

template <unsigned Bytes>
inline void segment_check_read(const Segment& s, uint32_t offset) {
    if (int64_t{offset} + (Bytes - 1) > s.read_max) [[unlikely]] segment_check_slow(s, offset, Bytes, false);
}
template <unsigned Bytes>
inline void segment_check_write(const Segment& s, uint32_t offset) {
    if (int64_t{offset} + (Bytes - 1) > s.write_max) [[unlikely]] segment_check_slow(s, offset, Bytes, true);
}

// A write to cr0 (mov, lmsw): PE switches the mode (the caches keep what they hold, their
// bounds follow the mode); PG, which the machine does not model, stops the run before it.
void write_cr0(uint32_t value);

// ---- Descriptors.
struct Descriptor {
    uint32_t low, high;
    uint32_t base() const { return (low >> 16) | ((high & 0xFF) << 16) | (high & 0xFF000000u); }
    uint32_t limit() const {
        const uint32_t raw = (low & 0xFFFF) | (high & 0xF0000);
        return (high & 0x800000) ? (raw << 12) | 0xFFF : raw;
    }
    uint16_t attributes() const { return static_cast<uint16_t>((high >> 8) & 0xF0FF); }
    unsigned type() const { return (high >> 8) & 0xF; }
    bool system() const { return !(high & 0x1000); }
    unsigned dpl() const { return (high >> 13) & 3; }
    bool present() const { return (high & 0x8000) != 0; }
    // A gate's selector and offset (the high word of the offset only in 32-bit gates).
    uint16_t gate_selector() const { return static_cast<uint16_t>(low >> 16); }
    uint32_t gate_offset() const { return (low & 0xFFFF) | ((type() & 8) ? (high & 0xFFFF0000u) : 0); }
    unsigned gate_params() const { return high & 0x1F; }
};

// Reads the descriptor a selector names in the GDT or the LDT; faults with `vector` (and the
// selector as its error code) when it lies beyond the table's limit. The linear address of the
// entry goes to `where`, for the accessed and busy bits.
Descriptor descriptor_fetch(uint16_t selector, uint32_t vector, uint32_t* where = nullptr);
// Whether the selector's entry lies in its table (lar, lsl, verr, verw do not fault).
bool descriptor_peek(uint16_t selector, Descriptor& d);
// Sets the accessed bit of a segment descriptor in memory.
void descriptor_mark_accessed(uint32_t where, Descriptor& d);

// A segment register load by mov, pop, lds and the like: real-mode, or the protected-mode
// checks and faults (ss needs a writable data segment at CPL; the others a data or readable
// code segment, or a null selector).
void segment_load(unsigned n, uint16_t selector);
// A cache set from a descriptor (no checks), and cs with the privilege level it runs at.
void segment_set(unsigned n, uint16_t selector, const Descriptor& d);
void segment_set_code(uint16_t selector, const Descriptor& d, unsigned level);
// Null in protected mode: any access through it faults.
void segment_set_null(unsigned n, uint16_t selector);
// LDTR given a null selector: no LDT, every LDT selector faults.
inline void ldt_set_null(uint16_t selector) {
    Segment& ldt = segs[LDTR];
    ldt.selector = selector;
    ldt.set_base(0);
    ldt.limit = 0;
    ldt.usable = 0;
}

// The protected-mode checks of a code segment as the target of a far jump or call at the same
// level (or a conforming one): faults with #GP(selector) or #NP(selector).
void check_code_target(uint16_t selector, const Descriptor& d);
