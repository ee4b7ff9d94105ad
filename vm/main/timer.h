// The host time base: the time-stamp counter, calibrated against the performance counter.
#pragma once

#include <cstdint>

// Time-stamp-counter ticks per second; zero until InitTimer has run.
extern uint64_t cpu_freq;

// Measures the time-stamp-counter rate over a fixed busy loop and stores it in cpu_freq.
void InitTimer();

// The time-stamp counter in seconds. Only differences of two results mean anything.
double GetTime();

// Sleeps for `ms` milliseconds.
void _sleep(unsigned ms);
