#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Imaging/ImagePlane.h"

namespace tessaray {

// Baseline JPEG files (JFIF, 4:2:0 chroma) from BGRA/BGRX planes with libjpeg-turbo. Alpha is
// ignored: the picture is encoded as if opaque. One encoder keeps its libjpeg-turbo handle and
// serves one thread at a time.
class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // The JPEG file of the plane at `quality` on libjpeg's 1...100 scale (values outside are
    // clamped into it). Throws `ImagingError`.
    std::vector<std::uint8_t> encode(const ImagePlane& plane, int quality);
    // A quality given as 0...1 (NaN as 0) on libjpeg's scale: lround(q × 100), at least 1 once
    // encode() clamps it.
    static int quality(double fraction);

private:
    void* handle_ = nullptr;
};

}  // namespace tessaray
