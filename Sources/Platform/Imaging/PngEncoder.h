#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Imaging/ImagePlane.h"

namespace tessaray {

// PNG files (8-bit RGB, no alpha) from BGRA/BGRX planes with libpng. Alpha is ignored, as the
// JPEG encoder ignores it: phone pictures are opaque. Stateless; safe from any thread.
class PngEncoder {
public:
    // The PNG file of the plane. Throws `ImagingError`.
    static std::vector<std::uint8_t> encode(const ImagePlane& plane);
};

}  // namespace tessaray
