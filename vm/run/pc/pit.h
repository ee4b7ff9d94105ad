// The 8254 programmable interval timer at 40h-43h, and port 61h beside it (the gate of channel
// 2, the speaker, the refresh toggle and channel 2's output). The timer counts at 1.193182 MHz
// of the machine's own time (time.h): the counters are computed from it when read, never
// stepped. Modes 0 (interrupt on terminal count), 1 (one-shot), 2 (rate generator), 3 (square
// wave), 4 and 5 (strobes) as the datasheet gives them; LSB, MSB and LSB-then-MSB access; the
// counter latch and the read-back command. BCD counting is not modelled (binary always).
#pragma once

#include <cstdint>

#include "vm.h"

namespace x86run::pc {

struct PitCounter {
    uint8_t mode = 0, access = 3;
    uint32_t reload = 0x10000;   // the count written; 0 counts as 10000h
    uint64_t start = 0;          // the tick at which counting began
    bool counting = false;       // a count has been written since the mode was set
    bool write_msb_next = false, read_msb_next = false;
    uint16_t partial = 0;        // the LSB written, awaiting the MSB
    bool latched = false;
    uint16_t latch = 0;
    bool status_latched = false;
    uint8_t status = 0;
    bool gate = true;
    uint64_t gate_low_since = 0; // channel 2 held at this tick while its gate is low
};

struct Pit8254 {
    Device device{};
    PitCounter counter[3];
    uint8_t port61 = 0;          // bits 0-3 as written
    uint64_t (*now)() = nullptr; // the current tick; the PC's time, or a test's
};

// The count and the output of a counter at tick `t`.
uint16_t pit_count(const PitCounter& c, uint64_t t);
bool pit_output(const PitCounter& c, uint64_t t);
// How many rising edges of channel 0's output (its IRQ 0 requests) lie in the ticks (from, to].
uint64_t pit_edges(const PitCounter& c, uint64_t from, uint64_t to);

uint32_t pit_port(Device* device, uint32_t port, uint32_t size, int write, uint32_t value);
bool add_pit(Pit8254& pit);

}  // namespace x86run::pc
