#pragma once
// Clocks in signed 64-bit microseconds. Durations, time-outs and schedules use
// the monotonic clock; the wall clock is for time stamps only.

#include <cstdint>

namespace Quillet::System {

// CLOCK_MONOTONIC; falls back to the raw system call and then to the wall clock.
int64_t GetMonotonicTimeUs();
// gettimeofday.
int64_t GetWallClockUs();
// The support library's monotonic nanosecond timer, in microseconds.
int64_t GetSystemTimerUs();

}  // namespace Quillet::System
