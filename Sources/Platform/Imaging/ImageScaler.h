#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Imaging/ImagePlane.h"
#include "Platform/Imaging/ScaledImage.h"

struct SwsContext;

namespace tessaray {

// Resizes BGRA/BGRX planes with libswscale's area averaging (each output pixel is the mean of
// the source area it covers, the right filter for the large reductions of phone frames). One
// scaler keeps its last conversion context and reuses it while sizes and formats repeat; it
// serves one thread at a time.
class ImageScaler {
public:
    ImageScaler();
    ~ImageScaler();
    ImageScaler(const ImageScaler&) = delete;
    ImageScaler& operator=(const ImageScaler&) = delete;

    // The plane resized to `width` × `height`, in the source's layout (a BGRX result has 255 in
    // its fourth bytes). Throws `ImagingError`.
    ScaledImage scale(const ImagePlane& source, int width, int height);

    // The plane resized to `width` × `height` as full-range 8-bit luma (BT.601 weights: black
    // 0, white 255), one byte per pixel. Alpha is ignored. Throws `ImagingError`.
    ScaledImage scaleToGray(const ImagePlane& source, int width, int height);

private:
    ScaledImage convert(const ImagePlane& source, int width, int height, bool gray);

    SwsContext* context_ = nullptr;
    std::vector<std::uint8_t> planes_;  // planar colour between libswscale and the packed result
};

}  // namespace tessaray
