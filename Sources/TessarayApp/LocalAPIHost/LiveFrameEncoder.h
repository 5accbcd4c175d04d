#pragma once

#include "Platform/Imaging/ImageScaler.h"
#include "Platform/Imaging/JpegEncoder.h"
#include "Platform/Media/PixelBuffer.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tessaray {

// The newest capture frame as the bytes of an image file for the local API: scaled down to a
// maximum width, then JPEG or PNG. Nothing is cached: every call encodes its frame. One thread at
// a time (the main thread, where the frame providers run).
class LiveFrameEncoder {
public:
    enum class Format { jpeg, png };

    struct Size {
        int width = 0;
        int height = 0;
        bool operator==(const Size&) const = default;
    };
    // Both axes scaled by maxWidth / width when maxWidth is above 0 and below the width (the
    // height rounded, at least 1); otherwise unchanged.
    static Size scaledSize(int width, int height, std::int64_t maxWidth);

    // None for a frame that is not BGRA, or when scaling or encoding fails. `jpegQuality` on
    // libjpeg's 1...100 scale.
    std::optional<std::string> encode(const PixelBuffer& frame, std::int64_t maxWidth, Format format, int jpegQuality);

private:
    ImageScaler scaler_;
    JpegEncoder jpeg_;
};

}  // namespace tessaray
