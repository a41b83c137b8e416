// The one monotonic clock of the process, in milliseconds (CLOCK_MONOTONIC).
// Deadlines, time-outs and durations are measured with it; wall-clock time
// (log stamps, Date lines, pool ages of the specified records) uses time().
// Safe from any thread; never fails.
#pragma once

#include <time.h>

#include <cstdint>

inline int64_t clock_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
