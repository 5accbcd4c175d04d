#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Imaging/ImagePlane.h"
#include "Platform/Imaging/ImageScaler.h"
#include "Platform/Imaging/YuvScaler.h"

namespace tessaray {

// Baseline JPEG files (JFIF, 4:2:0 chroma) from BGRA/BGRX planes with libjpeg-turbo. Alpha is
// ignored: the picture is encoded as if opaque. One encoder keeps its libjpeg-turbo handle and
// its working memory, and serves one thread at a time.
class JpegEncoder {
public:
    // The scaled files' passes run `path` (as AreaFilter takes it); without one, the program's.
    explicit JpegEncoder(std::optional<VectorPath> path = std::nullopt);
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // The JPEG file of the plane at `quality` on libjpeg's 1...100 scale (values outside are
    // clamped into it). Throws `ImagingError`.
    std::vector<std::uint8_t> encode(const ImagePlane& plane, int quality);
    // The JPEG file of the plane resized to `width` × `height` (ImageScaler's filter), in one
    // pass: converted once to full-range 4:2:0 planes, those scaled and compressed 16 rows at a
    // time.
    // The plane's own size encodes it as encode() does. Throws `ImagingError`.
    std::vector<std::uint8_t> encode(const ImagePlane& plane, int width, int height, int quality);
    // A quality given as 0...1 (NaN as 0) on libjpeg's scale: lround(q × 100), at least 1 once
    // encode() clamps it.
    static int quality(double fraction);

private:
    struct Planes;
    void checkHandle() const;
    std::vector<std::uint8_t> take(unsigned char* jpeg, unsigned long size, int status, bool owned);
    void reserveOutput(int width, int height);

    void* handle_ = nullptr;
    std::vector<std::uint8_t> planes_;  // Y, then Cb, then Cr of the file or of one band of it
    // libjpeg's compressor for planes of even sizes, kept between files; made at the first.
    std::unique_ptr<Planes> planeCompressor_;
    YuvScaler scaler_;
    unsigned char* output_ = nullptr;   // libjpeg-turbo's buffer for the largest file seen
    unsigned long outputCapacity_ = 0;
};

}  // namespace tessaray
