#pragma once

#include "Platform/Imaging/ImageScaler.h"
#include "Platform/Imaging/JpegEncoder.h"
#include "Platform/Media/PixelBuffer.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaray {

// The one-image writer: a capture frame as a PNG or JPEG file, optionally scaled down. Any thread.
namespace ImageFileWriter {

enum class Format { png, jpeg };

// "jpg" and "jpeg" in any letter case choose JPEG; every other name, the empty one included, PNG.
Format formatNamed(std::string_view format);

// The size the frame is written at: when `maxWidth` is above 0 and below the frame's width, the
// frame scaled by maxWidth ÷ width on both axes (a side at least 1); otherwise its own.
std::pair<int, int> outputSize(int width, int height, int maxWidth);

// Frames as image file bytes, keeping the scaler's and the JPEG encoder's buffers from one frame to
// the next. One thread at a time.
class Encoder {
public:
    // The frame at outputSize as a PNG or JPEG file (`jpegQuality` on libjpeg's 1...100 scale);
    // none for a frame that is not BGRA, or when scaling or encoding fails.
    std::optional<std::vector<std::uint8_t>> encode(const PixelBuffer& frame, int maxWidth, Format format,
                                                    int jpegQuality);

private:
    ImageScaler scaler_;
    JpegEncoder jpeg_;
};

// Writes `frame` to `file`, replacing what is there (the reader sees the old file or the whole new
// one). False when encoding or writing fails; a PNG that cannot be written is reported on standard
// error.
bool writeFrame(Encoder& encoder, const PixelBuffer& frame, const std::filesystem::path& file, int maxWidth,
                Format format, int jpegQuality);
// The same with an encoder of its own, the format by its name, and `jpegQuality` 0...1. False
// without a frame.
bool writeFrame(const std::optional<PixelBuffer>& frame, const std::filesystem::path& file, int maxWidth,
                std::string_view format, double jpegQuality);

}  // namespace ImageFileWriter
}  // namespace tessaray
