// The decode data model shared by the disassembler and the machine loop: the table record,
// its flag bits, the operand descriptor, the global decode state and the table walk.
//
// Every decoding decision lives in the 23 tables declared here. The code that walks them knows
// no opcodes: it merges each entry it passes into the decode state and follows `next`.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>

// POSIX <unistd.h> and <fcntl.h> define F_LOCK as a macro for lockf(), which would turn the flag
// below into the number 1 wherever either is seen. Both define it only if it is not yet defined,
// so take them in here, once, and drop the macro: the include guards keep it dropped.
#if __has_include(<unistd.h>)
#include <fcntl.h>
#include <unistd.h>
#undef F_LOCK
#endif

#include "opdesc.h"
#include "ops.h"

struct OpEntry {
    const char* name;      // mnemonic (may hold one size marker), or null
    uint32_t flags;        // F_* bits below
    uint32_t operands;     // OpDesc in bits 0-15 (r/m or only operand), bits 16-31 (reg)
    uint32_t op;           // row of x86calltab; 0 = no operation
    const OpEntry* next;   // table indexed by the next byte; null ends the walk
};

// Flag bits. Generated table rows name them, summed with '+'.
inline constexpr uint32_t F_D = 0x00000001;       // operand is word/dword, not byte
inline constexpr uint32_t F_DP = 0x00000002;      // operand-size toggle (0x66)
inline constexpr uint32_t F_AP = 0x00000004;      // address-size toggle (0x67)
inline constexpr uint32_t F_CP = 0x00000008;      // both operand halves are operands
inline constexpr uint32_t F_REL = 0x00000010;     // immediate is relative to the next instruction
inline constexpr uint32_t F_ES = 0x00000020;
inline constexpr uint32_t F_CS = 0x00000040;
inline constexpr uint32_t F_SS = 0x00000080;
inline constexpr uint32_t F_DS = 0x00000100;
inline constexpr uint32_t F_FS = 0x00000200;
inline constexpr uint32_t F_GS = 0x00000400;
inline constexpr uint32_t F_LOCK = 0x00000800;
inline constexpr uint32_t F_REPNE = 0x00001000;
inline constexpr uint32_t F_REP = 0x00002000;
inline constexpr uint32_t F_DIR = 0x00004000;     // reg operand first, r/m second
inline constexpr uint32_t F_PAR = 0x00008000;     // the walk carries operand descriptors
inline constexpr uint32_t F_IMM = 0x00010000;     // an immediate follows the ModRM bytes
inline constexpr uint32_t F_FAR = 0x00020000;     // "far" after the mnemonic
inline constexpr uint32_t F_FARPTR = 0x00040000;  // immediate is offset:segment
inline constexpr uint32_t F_IMM2 = 0x00080000;    // 16-bit then 8-bit immediate (enter)
inline constexpr uint32_t F_MOFFS = 0x00100000;   // direct address, no ModRM byte
inline constexpr uint32_t F_IMM8 = 0x00200000;    // immediate is one byte whatever the size
inline constexpr uint32_t F_PAR1D = 0x00400000;   // register operand 1 shown by its 16-bit name
inline constexpr uint32_t F_PAR2D = 0x00800000;   // register operand 2 shown 16-bit (8-bit with F_PAR1D)
inline constexpr uint32_t F_MNEM = 0x01000000;    // the name holds a size marker
inline constexpr uint32_t F_ONE = 0x02000000;     // immediate is the constant 1, no bytes
inline constexpr uint32_t F_CL = 0x04000000;      // cl is an extra operand

// Memory-operand size codes (bits 27-30).
inline constexpr uint32_t F_SW = 0x08000000;
inline constexpr uint32_t F_W = 0x10000000;
inline constexpr uint32_t F_QW = 0x20000000;
inline constexpr uint32_t F_B = 0x40000000;
inline constexpr uint32_t F_DW = 0x50000000;
inline constexpr uint32_t F_TW = 0x48000000;
inline constexpr uint32_t F_DQW = 0x60000000;

inline constexpr uint32_t F_SEGMASK = 0x000007E0;
inline constexpr uint32_t F_PFXMASK = 0x00003FE0;
inline constexpr uint32_t F_SIZEMASK = 0x78000000;

// The 23 tables.
using OpTable = OpEntry[256];
extern const OpTable mainoptab, extoptab;
extern const OpTable modrm, modsm, modcr, moddr;
extern const OpTable g8081, g8283, gF6F7, gFE, gFF, gD0D3C0C1;
extern const OpTable g0F00, g0F01, g0FBA;
extern const OpTable gD8, gD9, gDA, gDB, gDC, gDD, gDE, gDF;

// The 23 tables with their names, for whatever must visit every one of them.
struct NamedTable {
    const OpEntry* table;
    const char* name;
};
inline constexpr NamedTable optables[] = {
    {mainoptab, "mainoptab"}, {extoptab, "extoptab"}, {modrm, "modrm"}, {modsm, "modsm"},
    {modcr, "modcr"},         {moddr, "moddr"},       {g8081, "g8081"}, {g8283, "g8283"},
    {gF6F7, "gF6F7"},         {gFE, "gFE"},           {gFF, "gFF"},     {gD0D3C0C1, "gD0D3C0C1"},
    {g0F00, "g0F00"},         {g0F01, "g0F01"},       {g0FBA, "g0FBA"}, {gD8, "gD8"},
    {gD9, "gD9"},             {gDA, "gDA"},           {gDB, "gDB"},     {gDC, "gDC"},
    {gDD, "gDD"},             {gDE, "gDE"},           {gDF, "gDF"},
};
static_assert(std::size(optables) == 23);

// The global decode state: one set for the whole program (one decode at a time).
extern const OpEntry* curroptab;
extern uint32_t flags;
extern uint32_t params;
extern uint32_t param[2];
extern const char* name;
extern uint32_t funcindex;
extern uint32_t dsize;
extern uint32_t adsize;
extern uint8_t wordsize;

// One walk from mainoptab. `next_byte()` yields the next instruction byte; `more()` says whether
// there is one (the disassembler stops at the end of its buffer, the machine never does).
// Returns the number of bytes the walk used.
//
// Each consumer reads only part of what a walk collects: a source may declare
// `static constexpr bool keeps_name = false` (the machine loop never reads `name`) or
// `keeps_op = false` (the disassembler never reads `funcindex`), and the walk then leaves that
// global alone. Without a declaration both are kept.
//
// The state is gathered in locals and stored once at the end: a store to a 32-bit global inside
// the loop could alias the next entry's fields, so the compiler would have to store and reload
// the whole state at every byte.
template <class Source>
inline constexpr bool walk_keeps_name = [] {
    if constexpr (requires { Source::keeps_name; }) return Source::keeps_name;
    return true;
}();
template <class Source>
inline constexpr bool walk_keeps_op = [] {
    if constexpr (requires { Source::keeps_op; }) return Source::keeps_op;
    return true;
}();

// What a walk has gathered from the rows it passed: the decode state before it is stored.
struct Gathered {
    uint32_t flags = 0;
    uint32_t params = 0;
    uint32_t op = 0;
    const char* name = nullptr;
};

// One step of every walk: the row's flags, operands and operation are ORed into what was
// gathered, a name replaces the one before, and the row's `next` is where the walk goes on
// (null ends it). Every consumer's loop is its own (where it starts, what ends it); this is the
// step they share. `kName` and `kOp` drop what a consumer never reads, so that it costs nothing.
template <bool kName = true, bool kOp = true>
[[gnu::always_inline]] inline const OpEntry* walk_step(Gathered& g, const OpEntry& e) {
    if constexpr (kName) g.name = e.name ? e.name : g.name;
    g.flags |= e.flags;
    g.params |= e.operands;
    if constexpr (kOp) g.op |= e.op;
    return e.next;
}

// `walk(src, start_flags)` begins with `start_flags` in place of the global `flags`: the same
// as storing them into `flags` first.
template <class Source>
inline unsigned walk(Source& src, uint32_t start_flags) {
    constexpr bool keep_name = walk_keeps_name<Source>, keep_op = walk_keeps_op<Source>;
    const OpEntry* table = mainoptab;
    Gathered g{.flags = start_flags};
    unsigned used = 0;
    while (table && src.more()) {
        table = walk_step<keep_name, keep_op>(g, table[src.next_byte()]);
        ++used;
    }
    curroptab = table;
    flags = g.flags;
    params = g.params;
    if constexpr (keep_name) name = g.name;
    if constexpr (keep_op) funcindex = g.op;
    return used;
}

template <class Source>
inline unsigned walk(Source& src) {
    return walk(src, flags);
}

// The most bytes that one walk from mainoptab can take: the longest chain of `next` links.
// A consumer that has at least this many bytes left may skip its end-of-input check for the
// walk. UINT64_MAX means no bound (a chain of 16 links or more, which only a loop would make).
namespace walk_detail {
inline constexpr uint32_t kDepthCap = 16;
inline uint32_t depth_from(const OpEntry* table, uint32_t depth) {
    if (!table) return depth;
    if (depth >= kDepthCap) return kDepthCap;
    uint32_t deepest = depth + 1;
    for (unsigned b = 0; b < 256; ++b) {
        // Neighbouring rows mostly share their `next`; a run of equal links is followed once.
        const OpEntry* const next = table[b].next;
        if (next && (b == 0 || next != table[b - 1].next)) {
            const uint32_t d = depth_from(next, depth + 1);
            if (d > deepest) deepest = d;
        }
    }
    return deepest;
}
}  // namespace walk_detail

inline uint64_t longest_walk() {
    static const uint64_t longest = [] {
        const uint32_t d = walk_detail::depth_from(mainoptab, 0);
        return d >= walk_detail::kDepthCap ? UINT64_MAX : uint64_t{d};
    }();
    return longest;
}

// Operand placement: the r/m half goes to slot 0 and the reg half to slot 1, swapped by F_DIR;
// only the low half is placed without F_CP. Returns the number of operands placed (1 or 2).
inline unsigned place_operands(uint32_t f, uint32_t p) {
    const unsigned dir = (f & F_DIR) ? 1 : 0;
    param[dir] = p & 0xFFFF;
    if (!(f & F_CP)) return 1;
    param[dir ^ 1] = p >> 16;
    return 2;
}
inline unsigned place_operands() { return place_operands(flags, params); }

// Operand size code: 0 byte, 1 word, 2 dword, for the collected flags `f` and the mode `ws`.
constexpr uint32_t operand_size_of(uint32_t f, uint32_t ws) {
    const uint32_t dp = (f >> 1) & 1;
    return (f & F_D) * (1u + (ws != dp));
}
// Branch-free: the machine loop computes it for every instruction.
inline uint32_t operand_size() { return operand_size_of(flags, wordsize); }

// Address size as the disassembler reads it: 0 16-bit forms, 1 32-bit forms.
constexpr uint32_t disasm_address_size_of(uint32_t f, uint32_t ws) { return ((f & F_AP) ? 1u : 0u) ^ ws; }
inline uint32_t disasm_address_size() { return disasm_address_size_of(flags, wordsize); }

// Address size as the machine loop reads it: 0 16-bit calculators, 1 32-bit calculators in
// 16-bit mode, 2 32-bit calculators in 32-bit mode. The address-size prefix toggles, as on the
// processor: in 32-bit mode it selects the 16-bit forms.
constexpr uint32_t vm_address_size_of(uint32_t f, uint32_t ws) {
    const uint32_t prefixed = (f >> 2) & 1;
    return ws ? 2u * (prefixed ^ 1) : prefixed;
}
inline uint32_t vm_address_size() { return vm_address_size_of(flags, wordsize); }

// Operand and address size by wordsize and the flags' low three bits (F_D, F_DP, F_AP), under a
// consumer's address-size rule: one lookup in place of the two formulas on a hot path.
struct DecodeSizes {
    uint32_t operand;
    uint32_t address;
};
template <uint32_t (*AddressSize)(uint32_t, uint32_t)>
constexpr auto decode_size_table() {
    std::array<std::array<DecodeSizes, 8>, 256> t{};
    for (uint32_t ws = 0; ws < 256; ++ws)
        for (uint32_t f = 0; f < 8; ++f) t[ws][f] = {operand_size_of(f, ws), AddressSize(f, ws)};
    return t;
}
