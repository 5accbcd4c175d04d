#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/Imaging/ImagePlane.h"

namespace tessaray {

// An image that the scaler made: owned pixels, top row first, rows `bytesPerRow` apart (padded
// for the vector code). Four bytes per pixel in `layout`, or one byte of luma for grey output.
struct ScaledImage {
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    int bytesPerPixel = 4;
    ImagePlane::Layout layout = ImagePlane::Layout::bgra;

    const std::uint8_t* row(int index) const { return pixels.data() + static_cast<std::size_t>(index) * bytesPerRow; }

    // A view of a four-byte image, for the encoder or another scale; valid while this image lives.
    ImagePlane plane() const;
};

}  // namespace tessaray
