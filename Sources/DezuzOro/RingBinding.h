#pragma once

#include "Support/SharedMapping.h"

#include <cstddef>
#include <cstdint>

namespace tessaray {

// The engine's frame ring as the video reader mapped it. The binding holds the mapping, so its
// memory stays valid for as long as the binding (or a frame of it) is kept, whatever the reader
// does meanwhile.
struct RingBinding {
    SharedMapping mapping;
    const std::byte* base = nullptr;
    std::size_t mappedBytes = 0;
    int slots = 0;
    std::size_t headerBytes = 0;
    std::size_t slotBytes = 0;
    std::size_t bytesPerRow = 0;
    int width = 0;
    int height = 0;

    // The caller checks i against slots.
    const std::byte* slotAddress(int i) const { return base + headerBytes + static_cast<std::size_t>(i) * slotBytes; }
};

}  // namespace tessaray
