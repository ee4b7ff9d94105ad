#include "timer.h"

#include <cerrno>
#include <ctime>

#include "rdtsc.h"

uint64_t cpu_freq = 0;

namespace {

// The performance counter: the monotonic clock, counted in nanoseconds.
constexpr uint64_t kPerfFrequency = 1000000000u;

uint64_t perf_counter() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kPerfFrequency + static_cast<uint64_t>(ts.tv_nsec);
}

// The calibration interval: a counter from 0 while it is at most this value. The counter is
// volatile so that every one of the 67,107,840 increments really runs.
constexpr int32_t kCalibrationLimit = 0x3FFFBFF;

}  // namespace

void InitTimer() {
    const uint64_t f = kPerfFrequency;
    const uint64_t t0 = _rdtsc(nullptr);
    const uint64_t p0 = perf_counter();
    volatile int32_t counter = 0;
    while (counter <= kCalibrationLimit) counter = counter + 1;
    const uint64_t p1 = perf_counter();
    const uint64_t t1 = _rdtsc(nullptr);
    // The counters are read in mirrored order: the time-stamp counter outside.
    cpu_freq = ((t1 - t0) * f) / (p1 - p0);
}

double GetTime() {
    return static_cast<double>(_rdtsc(nullptr)) / static_cast<double>(cpu_freq);
}

void _sleep(unsigned ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
