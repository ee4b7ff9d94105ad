// The guest workloads of bench/guest as the machine runs them, through the embedding header
// alone: a binary loaded at 1000:0000 of a fresh machine, registers set, run to its hlt.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vm.h"

namespace bench {

constexpr uint16_t kGuestSegment = 0x1000;
constexpr uint32_t kGuestLoad = uint32_t{kGuestSegment} * 16;

// The host hook looks at the budget once per this many instructions: often enough to end a run
// that never halts soon after its budget, too seldom to cost anything measurable.
constexpr uint32_t kHookInterval = 1u << 20;

inline std::vector<uint8_t> read_binary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh machine of 1 MiB with `binary` at 1000:0000. False if the binary is empty or larger
// than its segment, or the machine could not be set up.
inline bool load_guest(const std::vector<uint8_t>& binary) {
    if (binary.empty() || binary.size() > 0x10000) return false;
    if (VMn_Init(0x100000, kHookInterval - 1, 0, 12) != 1) return false;
    std::copy(binary.begin(), binary.end(), vmmemaddr + kGuestLoad);
    return true;
}

inline uint64_t guest_stop_at;

// Runs the loaded binary from 1000:0000, with the registers as the caller left them, until its
// hlt or until about `budget` instructions have run. Returns whether it halted.
inline bool run_to_hlt(uint64_t budget) {
    guest_stop_at = tsc + budget;
    VMn_SetHostHook([] {
        if (tsc >= guest_stop_at) vmrun = 0;
    });
    cpusregs[1] = kGuestSegment;
    eip = 0;
    vmhalted = 0;
    vmrun = 1;
    VMn_Start();
    VMn_SetHostHook(nullptr);
    return vmhalted != 0;
}

}  // namespace bench
