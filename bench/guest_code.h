// Bytes as guest code for the machine loop, and a run of a fixed number of instructions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core.h"

namespace bench {

// The whole of guest memory holds the code, repeated, so that the code's first byte lies at
// the start address F000:F000 (guest address 0xFF000). Not only segment F000: the handlers
// with bodies write registers, a segment register too when a stale operand slot names one, so
// cs does change, and the loop must meet the same bytes wherever it lands (a segment of zeros
// would measure nothing but "add [bx+si],al"). Returns false if the machine could not be set up.
inline bool load_guest_code(const uint8_t* code, size_t size) {
    if (size == 0 || VMn_Init(0x100000, 0, 0, 12) != 1) return false;
    constexpr uint32_t kStart = 0xFF000;
    for (uint32_t k = 0; k < vmmemsize; ++k) vmmemaddr[(kStart + k) % vmmemsize] = code[k % size];
    return true;
}

// Runs the loop for `count` (at least 1) instructions and returns how many it counted: the
// pacing is set so that the host-service point comes right after the last of them, and the
// hook stops the machine there. The machine is left ready to run again, its state carrying on
// from one call to the next. The benchmarks and the machine tests run code through this alone.
inline uint64_t run_guest(uint32_t count) {
    devicecontrolfreq = count - 1;
    sysretfreq = 0;
    lastdevicecontroltsc = tsc;
    lastsysrettsc = 0;
    VMn_SetHostHook([] { vmrun = 0; });
    vmrun = 1;
    const uint64_t before = tsc;
    VMn_Start();
    VMn_SetHostHook(nullptr);
    vmrun = 1;
    return tsc - before;
}

// FNV-1a over the state that guest code can change or that the loop leaves behind: the
// register files, eip, the counter, the decode values the handlers read, the value cell and
// guest memory.
inline uint64_t machine_digest() {
    uint64_t h = 0xCBF29CE484222325u;
    auto mix = [&h](const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001B3u;
    };
    mix(cpuregs, sizeof cpuregs);
    mix(cpusregs, sizeof cpusregs);
    mix(crregs, sizeof crregs);
    mix(drregs, sizeof drregs);
    mix(&eip, sizeof eip);
    mix(&tsc, sizeof tsc);
    mix(&flags, sizeof flags);
    mix(param, sizeof param);
    mix(&funcindex, sizeof funcindex);
    mix(&dsize, sizeof dsize);
    mix(&adsize, sizeof adsize);
    mix(&ddval, sizeof ddval);
    if (vmmemaddr) mix(vmmemaddr, vmmemsize);
    return h;
}

}  // namespace bench
