// One differential case: a form under one prefix combination with its operands, the starting
// machine state and the memory it was given, and what is left out of the comparison.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engines.h"
#include "forms.h"

namespace diff {

// The fixed segments, with 64 KiB of guest memory between any two, so that an access beyond
// a segment's end lands in no other segment.
constexpr uint16_t seg_es = 0x5000, seg_cs = 0x1000, seg_ss = 0x7000, seg_ds = 0x3000,
                   seg_fs = 0x9000, seg_gs = 0xB000;
constexpr uint8_t hlt = 0xF4;
// Every interrupt vector leads to cs:handler_ip, a hlt that no instruction under test covers
// (they all start below FF00h).
constexpr uint16_t handler_ip = 0xFFF0;

// Protected mode: the GDT and the IDT, outside every segment. The GDT holds, for each data
// segment value s above, a writable data segment at s with a 16-bit stack (B clear) and at
// s + 8 with a 32-bit one; at seg_cs + 16k a 32-bit code segment and at seg_cs + 16k + 8 a
// 16-bit one (k < 16), all readable; each 64 KiB long, DPL 0, accessed, based as
// segment_base() says. The sel_* entries below are the system cases'; every other entry is
// zero. Selectors from gdt_limit + 1 on lie beyond the table. Every vector of the IDT is a
// 32-bit interrupt gate to seg_cs: the exceptions' vectors (0-31) to handler_ip - 48 + n, so
// that where a case stops names the vector, the others to handler_ip.
constexpr uint32_t gdt_base = 0xC0000, gdt_limit = 0xBFFF, idt_base = 0xCC000, idt_limit = 0x7FF;
constexpr uint16_t sel_read_only = 0x2000, sel_not_present = 0x2008, sel_execute_only = 0x2010,
                   sel_dpl3_data = 0x2018, sel_ldt = 0x2020, sel_tss = 0x2028,
                   sel_call_gate = 0x2030, sel_conforming = 0x2038, sel_granular = 0x2040,
                   sel_dpl3_code = 0x2048, sel_expand_down = 0x2050, sel_zero = 0x4000,
                   sel_beyond = 0xC000;
constexpr uint32_t cr0_protected = 0x11;  // PE and ET

uint64_t make_descriptor(uint32_t base, uint32_t limit, uint8_t access, uint8_t flags);

// Guest memory as every case expects it around its own bytes: hlt throughout the code segment
// and the interrupt vectors (in protected mode the descriptor tables).
void prepare_memory(uint8_t* memory);

struct test_case {
    const form* f = nullptr;
    bool o32 = false, a32 = false;  // the operand and address sizes, prefixes applied
    std::vector<uint8_t> code;  // prefixes and instruction; a hlt follows in guest memory
    cpu_state start{};
    uint32_t undefined = 0;   // eflags bits not compared
    int64_t error_code = -1;  // what an exception with one pushes, in protected mode
    uint32_t ignore[8] = {};  // register bits not compared
    // Linear ranges [lo, hi) of guest memory not compared: bytes the instruction writes with
    // contents that differ by processor.
    std::vector<std::pair<uint32_t, uint32_t>> ignore_memory;
    // Linear ranges [lo, hi) set to fresh values for this case; the comparison covers all of
    // guest memory, these are what a report shows.
    std::vector<std::pair<uint32_t, uint32_t>> windows;
};

std::string prefix_name(const test_case& c);

// Builds a case of form `f` from `seed` under one of the form's prefix combinations that
// `allowed` also names, writing the memory it needs into both machines' memory (which must be
// equal on entry and stay so). Returns false if no valid case was found.
bool make_case(const form& f, uint64_t seed, uint8_t* mem_a, uint8_t* mem_b, test_case& out,
               uint8_t allowed = p_all);

}  // namespace diff
