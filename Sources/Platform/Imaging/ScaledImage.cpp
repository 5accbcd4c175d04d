/*
 * Lends a four-byte image's pixels as a plane, without copying them.
 */
#include "Platform/Imaging/ScaledImage.h"

#include <cassert>

namespace tessaray {

ImagePlane ScaledImage::plane() const {
    assert(bytesPerPixel == 4);
    return ImagePlane{pixels.data(), width, height, bytesPerRow, layout};
}

}  // namespace tessaray
