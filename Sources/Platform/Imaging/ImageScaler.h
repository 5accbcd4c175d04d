#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Imaging/AreaFilter.h"
#include "Platform/Imaging/ImagePlane.h"
#include "Platform/Imaging/ScaledImage.h"

namespace tessaray {

// Resizes BGRA/BGRX planes by area averaging (AreaFilter), channel by channel: each output pixel
// is the mean of the source area it covers, the right filter for the reductions of phone frames.
// libyuv splits and merges the channels; its own scalers approximate the area (whole-pixel boxes,
// two-tap interpolation below 2×) and lose thin lines. One scaler keeps its working memory
// between calls and serves one thread at a time.
class ImageScaler {
public:
    ImageScaler() = default;
    ImageScaler(const ImageScaler&) = delete;
    ImageScaler& operator=(const ImageScaler&) = delete;

    // The plane resized to `width` × `height`, in the source's layout (a BGRX result has 255 in
    // its fourth bytes). Throws `ImagingError`.
    ScaledImage scale(const ImagePlane& source, int width, int height);
    // The same into `target`, whose memory is reused when it is large enough.
    void scale(const ImagePlane& source, int width, int height, ScaledImage& target);

    // The plane resized to `width` × `height` as full-range 8-bit luma (BT.601 weights: black
    // 0, white 255), one byte per pixel. Alpha is ignored. Throws `ImagingError`.
    ScaledImage scaleToGray(const ImagePlane& source, int width, int height);

    // Throws `ImagingError` unless `source` can be scaled to `width` × `height`.
    static void check(const ImagePlane& source, int width, int height);

private:
    std::vector<std::uint8_t> sourcePlanes_;  // the source's channels, or its luma
    std::vector<std::uint8_t> targetPlanes_;  // the result's channels
    AreaFilter filter_;
};

}  // namespace tessaray
