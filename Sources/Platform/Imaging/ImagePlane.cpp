/*
 * Tests a plane's pointer, size and row length without reading its pixels.
 */
#include "Platform/Imaging/ImagePlane.h"

namespace tessaray {

bool ImagePlane::isValid() const {
    return data != nullptr && width > 0 && height > 0 &&
           bytesPerRow >= static_cast<std::size_t>(width) * 4;
}

}  // namespace tessaray
