#pragma once

#include "Support/SharedMapping.h"

#include <cstdint>

namespace tessaray {

// One frame the engine announced: its sequence number, the slot it sits in and when the engine
// finished copying it (monotonicNow() nanoseconds). It holds the mapping of the ring the slot
// belongs to.
struct SlotFrame {
    std::uint32_t seq = 0;
    int slot = 0;
    std::uint64_t producedNs = 0;
    SharedMapping mapping;
};

}  // namespace tessaray
