#pragma once

#include <cstdint>

namespace phonesim {

// CLOCK_MONOTONIC_RAW in nanoseconds: the one host clock that stamps cross processes with.
std::uint64_t monotonicNowNs();

}  // namespace phonesim
