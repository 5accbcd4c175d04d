#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Imaging/ImagePlane.h"

namespace tessaray {

// PNG files (8-bit RGB, no alpha) from BGRA/BGRX planes with libpng. Alpha is ignored, as for
// JPEG: a phone frame is opaque. Keeps no state, so any thread may call it.
class PngEncoder {
public:
    // Throws `ImagingError`.
    static std::vector<std::uint8_t> encode(const ImagePlane& plane);
};

}  // namespace tessaray
