/*
 * Turns one BGRA capture frame into PNG or JPEG bytes and puts them on disk in a single atomic
 * step. Encoder::encode() picks the size with outputSize() and then takes one of two paths, and
 * the writeFrame() overloads hand its bytes to writeFileAtomically(). Imaging errors end as an
 * empty optional and file system errors as false. A caller that writes many frames keeps one
 * Encoder, whose scaler and JPEG encoder are members used again for each frame.
 */
#include "TessarayApp/CaptureStudio/ImageFileWriter.h"

#include "Platform/Imaging/ImagePlane.h"
#include "Platform/Imaging/ImagingError.h"
#include "Platform/Imaging/PngEncoder.h"
#include "Support/AtomicFile.h"
#include "Support/StderrLine.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace tessaray::ImageFileWriter {

namespace {

bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase) {
    return text.size() == lowerCase.size() &&
           std::equal(text.begin(), text.end(), lowerCase.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

std::string_view bytesOf(const std::vector<std::uint8_t>& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

Format formatNamed(std::string_view format) {
    return equalsIgnoringCase(format, "jpg") || equalsIgnoringCase(format, "jpeg") ? Format::jpeg : Format::png;
}

// 3000 × 2000 with maxWidth 1000 has scale 1/3, and 666.67 rounds to 1000 × 667. For 4000 × 3 with
// maxWidth 100 the height comes to 0.075, which rounds to 0 and is raised to 1.
std::pair<int, int> outputSize(int width, int height, int maxWidth) {
    if (maxWidth <= 0 || width <= maxWidth) return {width, height};
    const double scale = static_cast<double>(maxWidth) / width;
    return {maxWidth, std::max(1, static_cast<int>(std::lround(height * scale)))};
}

std::optional<std::vector<std::uint8_t>> Encoder::encode(const PixelBuffer& frame, int maxWidth, Format format,
                                                         int jpegQuality) {
    if (!frame || frame.pixelFormat() != PixelBuffer::formatBGRA) return std::nullopt;
    // Capture frames are opaque: their fourth byte is not looked at.
    const ImagePlane source{reinterpret_cast<const std::uint8_t*>(frame.data()), frame.width(), frame.height(),
                            frame.bytesPerRow(), ImagePlane::Layout::bgrx};
    try {
        const auto [width, height] = outputSize(frame.width(), frame.height(), maxWidth);
        // The JPEG encoder takes the target size along with the source, so only the PNG path goes
        // through scaler_.
        if (format == Format::jpeg) return jpeg_.encode(source, width, height, jpegQuality);
        std::optional<ScaledImage> scaled;
        // Comparing widths is enough: outputSize() changes the height only when it also reduces
        // the width.
        if (width != frame.width()) scaled = scaler_.scale(source, width, height);
        return PngEncoder::encode(scaled ? scaled->plane() : source);
    } catch (const ImagingError&) {
        return std::nullopt;
    }
}

bool writeFrame(Encoder& encoder, const PixelBuffer& frame, const std::filesystem::path& file, int maxWidth,
                Format format, int jpegQuality) {
    const auto encoded = encoder.encode(frame, maxWidth, format, jpegQuality);
    if (!encoded) return false;
    try {
        // Only a filesystem_error becomes false here; another exception goes on to the caller.
        writeFileAtomically(file, bytesOf(*encoded));
    } catch (const std::filesystem::filesystem_error& error) {
        if (format == Format::png) writeStderrLine(std::string("CaptureStudio writeFrame failed: ") + error.what());
        return false;
    }
    return true;
}

bool writeFrame(const std::optional<PixelBuffer>& frame, const std::filesystem::path& file, int maxWidth,
                std::string_view format, double jpegQuality) {
    if (!frame) return false;
    Encoder encoder;
    // JpegEncoder::quality() turns the 0...1 value into the scale that encode() expects.
    return writeFrame(encoder, *frame, file, maxWidth, formatNamed(format), JpegEncoder::quality(jpegQuality));
}

}  // namespace tessaray::ImageFileWriter
