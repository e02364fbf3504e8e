/*
 * Reads the system's monotonic and wall clocks and reduces both to whole microseconds.
 */
#include "quillet/system/Clock.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace Quillet::System {

namespace {
int64_t ToMicros(const timespec& ts) {
    // The division drops the part below a microsecond: 2 s and 1999 ns give 2000001.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}  // namespace

int64_t GetMonotonicTimeUs() {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) return ToMicros(ts);
    if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts) == 0) return ToMicros(ts);
    // Last resort: this value can jump when the wall clock is set.
    return GetWallClockUs();
}

int64_t GetWallClockUs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t GetSystemTimerUs() {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return GetMonotonicTimeUs();
    int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return ns / 1000;
}

}  // namespace Quillet::System
