/*
 * Joins the clock's seconds and nanoseconds into one count: 2 s and 5 ns give 2,000,000,005.
 */
#include "MonotonicClock.h"

#include <ctime>

namespace phonesim {

std::uint64_t monotonicNowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace phonesim
