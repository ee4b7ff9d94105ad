// The host processor's time-stamp counter.
#pragma once

#include <cstdint>

// Reads the 64-bit time-stamp counter. If `halves` is not null, stores the low 32 bits in
// halves[0] and the high 32 bits in halves[1]. On a processor without the counter, the
// monotonic clock in nanoseconds stands in for it.
uint64_t _rdtsc(uint32_t* halves);
