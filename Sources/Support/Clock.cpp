/*
 * Reads the raw monotonic clock as one nanosecond count (2 s and 5 ns give 2'000'000'005) and
 * offers it as a shared Clock.
 */
#include "Clock.h"

#include <time.h>

namespace tessaray {

std::uint64_t monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t SystemClock::now() const { return monotonicNow(); }

SystemClock& SystemClock::shared() {
    static SystemClock clock;
    return clock;
}

}  // namespace tessaray
