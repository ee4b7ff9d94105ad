// System: hlt, wait, and the system instructions a 386 accepts in real mode: the descriptor-table
// registers, the machine status word, cpuid and rdtsc, the cache instructions (no caches here,
// so they do nothing). What a 386 rejects in real mode, or does not have, raises 6.
#pragma once

#include <array>

#include "../paging.h"
#include "exec.h"

namespace handlers {
using namespace exec;

// hlt: eip is already past it; the machine executes nothing more until told otherwise, and
// the loop ends its stretch so that VMn_Start returns.
inline void hlt() {
    require_level0();
    vmhalted = 1;
    loop_resync();
}

// wait: no coprocessor to wait for.
inline void wait_op() {}

// cpuid reports what this machine is: leaf 0 gives the highest leaf (1) and the vendor string
// "x86vmMachine" in ebx, edx, ecx; leaf 1 gives family 3, model 0, stepping 0 in eax and, in
// edx, only the features it has: TSC (bit 4, rdtsc) and CMOV (bit 15). No FPU (bit 0 clear),
// nothing in ebx and ecx. Leaves above 1 read as zeros.
inline constexpr uint32_t CPUID_FAMILY = 0x00000300;
inline constexpr uint32_t CPUID_TSC = 1u << 4, CPUID_CMOV = 1u << 15;
inline constexpr char cpuid_vendor[] = "x86vmMachine";

constexpr uint32_t vendor_word(unsigned k) {
    uint32_t w = 0;
    for (unsigned b = 0; b < 4; ++b) w |= uint32_t{static_cast<uint8_t>(cpuid_vendor[4 * k + b])} << (8 * b);
    return w;
}

inline void cpuid() {
    uint32_t a = 0, b = 0, c = 0, d = 0;
    if (cpuregs[0] == 0) {
        a = 1;
        b = vendor_word(0);
        d = vendor_word(1);
        c = vendor_word(2);
    } else if (cpuregs[0] == 1) {
        a = CPUID_FAMILY;
        d = CPUID_TSC | CPUID_CMOV;
    }
    cpuregs[0] = a;
    cpuregs[3] = b;
    cpuregs[1] = c;
    cpuregs[2] = d;
}

// rdtsc: the machine's time is its instruction count (the instructions before this one).
inline void rdtsc() {
    cpuregs[0] = static_cast<uint32_t>(tsc);
    cpuregs[2] = static_cast<uint32_t>(tsc >> 32);
}

// lgdt/lidt and sgdt/sidt: a limit word, then the base dword. With a 16-bit operand size a 386
// keeps 24 bits of the base, and stores the top byte as 0. They need a memory operand.
inline uint32_t table_base_mask() { return prefixed_size() == 2 ? 0xFFFFFFFFu : 0x00FFFFFFu; }

template <uint32_t& Base, uint32_t& Limit>
void load_table_register() {
    if (!is_memory(param[0])) invalid_opcode();
    require_level0();
    const uint32_t limit = read_ea<1>();
    const uint32_t base = read_ea<2>(2);
    Limit = limit;
    Base = base & table_base_mask();
}
template <uint32_t& Base, uint32_t& Limit>
void store_table_register() {
    if (!is_memory(param[0])) invalid_opcode();
    // Both parts checked before the first is written.
    segment_check_write_n<2>(ea_segment, ea_offset);
    segment_check_write_n<4>(ea_segment, ea_offset + 2);
    write_ea<1>(Limit);
    write_ea<2>(Base & table_base_mask(), 2);
}

// The machine status word is the low word of cr0. lmsw loads PE, MP, EM and TS, and can set
// PE but not clear it; smsw to a register at the dword size stores the whole of cr0.
inline constexpr uint32_t MSW_BITS = 0xF;
inline void smsw() {
    if (!is_memory(param[0]) && prefixed_size() == 2) set<2>(param[0], crregs[0]);
    else set<1>(param[0], crregs[0] & 0xFFFF);
}
inline void lmsw() {
    require_level0();
    const uint32_t v = get<1>(param[0]);
    write_cr0((crregs[0] & ~MSW_BITS) | (v & MSW_BITS) | (crregs[0] & CR0_PE));
}
inline void clts() {
    require_level0();
    crregs[0] &= ~CR0_TS;
}

inline void no_caches() { require_level0(); }
inline void invlpg() {
    if (!is_memory(param[0])) invalid_opcode();
    require_level0();
    paging_forget(ea_base + ea_offset);
}

inline constexpr auto system_rows = std::to_array<exec::Body>({
    all_sizes(HLT, hlt),
    all_sizes(WAIT, wait_op),
    all_sizes(CPUID, cpuid),
    all_sizes(RDTSC, rdtsc),
    all_sizes(LGDT, (load_table_register<vmgdtbase, vmgdtlimit>)),
    all_sizes(LIDT, (load_table_register<vmidtbase, vmidtlimit>)),
    all_sizes(SGDT, (store_table_register<vmgdtbase, vmgdtlimit>)),
    all_sizes(SIDT, (store_table_register<vmidtbase, vmidtlimit>)),
    all_sizes(SMSW, smsw),
    all_sizes(LMSW, lmsw),
    all_sizes(CLTS, clts),
    all_sizes(INVD, no_caches),
    all_sizes(WBINVD, no_caches),
    all_sizes(INVLPG, invlpg),
    // Not on a 386 at all.
    all_sizes(WRMSR, invalid_opcode),
    all_sizes(RDMSR, invalid_opcode),
    all_sizes(RDPMC, invalid_opcode),
    all_sizes(RSM, invalid_opcode),
});

}  // namespace handlers
