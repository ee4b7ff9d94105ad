/*
 * A read takes the hardware counter where CPUID reports one and the monotonic clock otherwise,
 * then optionally splits the result into halves.
 */
#include "rdtsc.h"

#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
// The intrinsics header defines _rdtsc() as a macro, which would swallow the definition below.
#undef _rdtsc
#endif

namespace {

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

bool has_tsc() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (d & (1u << 4)) != 0;  // CPUID.1:EDX.TSC
#else
    return false;
#endif
}

// Probed once during static initialisation, so a read tests only this flag instead of running
// CPUID.
const bool tsc_available = has_tsc();

}  // namespace

uint64_t _rdtsc(uint32_t* halves) {
    uint64_t count;
#if defined(__x86_64__) || defined(__i386__)
    count = tsc_available ? __rdtsc() : monotonic_ns();
#else
    count = monotonic_ns();
#endif
    if (halves) {
        // The cast keeps the low 32 bits: a count of 0x500000007 gives halves[0] = 7 and halves[1]
        // = 5.
        halves[0] = static_cast<uint32_t>(count);
        halves[1] = static_cast<uint32_t>(count >> 32);
    }
    return count;
}
