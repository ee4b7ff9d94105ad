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

// Guest memory as every case expects it around its own bytes: hlt throughout the code segment
// and the interrupt vectors.
void prepare_memory(uint8_t* memory);

struct test_case {
    const form* f = nullptr;
    bool o32 = false, a32 = false;
    std::vector<uint8_t> code;  // prefixes and instruction; a hlt follows in guest memory
    cpu_state start{};
    uint32_t undefined = 0;   // eflags bits not compared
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
