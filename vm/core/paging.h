// Paging: linear addresses through the two-level 4 KiB page tables at cr3, with the present,
// writable and user bits of both levels, the accessed and dirty bits, #PF with its error code
// and cr2, and cr0.WP as a 486 has it; a small direct-mapped translation cache of our own.
//
// With paging on, a20_update() closes the fast paths of guest memory (direct_end and
// map_granules are 0), so that every access reaches guest_read_slow / guest_write_slow and
// through them paged_read / paged_write: real mode and unpaged protected mode pay nothing.
#pragma once

#include <cstdint>

#include "segments.h"

// Whether linear addresses are translated now (cr0.PG with PE), as paging_update last saw cr0.
extern bool paging_on;
inline bool paging_wanted() { return (crregs[0] & (CR0_PG | CR0_PE)) == (CR0_PG | CR0_PE); }

// paging_on brought in line with cr0 (the translation cache emptied when it changes); for
// a20_update, which derives the memory paths from it.
bool paging_follow();
// After cr0.PG or PE changed, cr3 was written, or the machine was replaced: the translation
// cache is emptied and the memory paths follow the mode.
void paging_update();
// Between runs of the loop: the embedder may have written cr0 or cr3 itself.
void paging_sync();
// invlpg: the cached translation of the page of `linear`, if any, goes.
void paging_forget(uint32_t linear);

// An access the processor makes for itself (descriptor tables, the TSS, the IDT) is a
// supervisor access at any level: paging checks it as such while this is set. Every fault
// clears it (raise_fault), since it leaves the access without returning.
extern bool system_access;
struct SystemAccess {
    SystemAccess() : outer(system_access) { system_access = true; }
    ~SystemAccess() { system_access = outer; }
    bool outer;
    SystemAccess(const SystemAccess&) = delete;
    SystemAccess& operator=(const SystemAccess&) = delete;
};

// Paged guest memory: each page of the access translated (and checked) before any byte moves,
// so that a write that faults on its second page has written nothing.
uint64_t paged_read(uint32_t linear, unsigned bytes);
void paged_write(uint32_t linear, unsigned bytes, uint64_t value);

// A byte at a linear address as a debugger sees it: through the tables without faulting or
// marking them, 0xFF where no page is mapped.
uint8_t linear_peek(uint32_t linear);

// Physical memory within one page (memory.cpp): RAM, or the device of the first byte's granule
// for the whole access; beyond guest memory reads 0xFF and writes are dropped.
uint64_t physical_read(uint32_t address, unsigned bytes);
void physical_write(uint32_t address, unsigned bytes, uint64_t value);
