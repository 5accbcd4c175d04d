#pragma once

#include "Platform/Media/PixelBuffer.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace tessaray {

// The one-image writer: a capture frame as a PNG or JPEG file, optionally scaled down. Any thread.
namespace ImageFileWriter {

enum class Format { png, jpeg };

// "jpg" and "jpeg" in any letter case choose JPEG; every other name, the empty one included, PNG.
Format formatNamed(std::string_view format);

// The size the frame is written at: when `maxWidth` is above 0 and below the frame's width, the
// frame scaled by maxWidth ÷ width on both axes (a side at least 1); otherwise its own.
std::pair<int, int> outputSize(int width, int height, int maxWidth);

// Writes `frame` to `file`, replacing what is there (the reader sees the old file or the whole new
// one). `jpegQuality` is 0...1. False without a frame or when encoding or writing fails; a PNG
// that cannot be written is reported on standard error.
bool writeFrame(const std::optional<PixelBuffer>& frame, const std::filesystem::path& file, int maxWidth,
                std::string_view format, double jpegQuality);

}  // namespace ImageFileWriter
}  // namespace tessaray
