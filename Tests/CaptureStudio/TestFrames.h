#pragma once

#include "Platform/Media/PixelBuffer.h"

#include <cstdint>

namespace tessaray::testing {

// A BGRA frame whose pixel (x, y) is (x + 3y + seed, 2x + y, x ^ y) modulo 256, opaque: no two
// neighbours alike, so a swapped channel, a shifted row or a scaled picture shows.
inline PixelBuffer patternFrame(int width, int height, std::uint64_t presentationTimeNs = 0, int seed = 0) {
    auto frame = *PixelBuffer::make(width, height, presentationTimeNs);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint8_t*>(frame.mutableData()) + static_cast<std::size_t>(y) * frame.bytesPerRow();
        for (int x = 0; x < width; ++x) {
            row[4 * x + 0] = static_cast<std::uint8_t>(x + 3 * y + seed);
            row[4 * x + 1] = static_cast<std::uint8_t>(2 * x + y);
            row[4 * x + 2] = static_cast<std::uint8_t>(x ^ y);
            row[4 * x + 3] = 255;
        }
    }
    return frame;
}

// An opaque BGRA frame of pseudo-random pixels: it hardly compresses.
inline PixelBuffer noiseFrame(int width, int height, std::uint32_t seed) {
    auto frame = *PixelBuffer::make(width, height);
    std::uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint8_t*>(frame.mutableData()) + static_cast<std::size_t>(y) * frame.bytesPerRow();
        for (int x = 0; x < width * 4; ++x) {
            state = state * 1664525u + 1013904223u;
            row[x] = x % 4 == 3 ? 255 : static_cast<std::uint8_t>(state >> 24);
        }
    }
    return frame;
}

}  // namespace tessaray::testing
