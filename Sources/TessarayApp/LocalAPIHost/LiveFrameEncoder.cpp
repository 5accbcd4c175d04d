/*
 * Makes image bytes from one BGRA frame: the target size is worked out first, the pixels are
 * scaled only if that size differs, and the result goes to the PNG or JPEG encoder. An imaging
 * error ends as an empty result instead of reaching the caller.
 */
#include "TessarayApp/LocalAPIHost/LiveFrameEncoder.h"

#include "Platform/Imaging/ImagingError.h"
#include "Platform/Imaging/PngEncoder.h"

namespace tessaray {

LiveFrameEncoder::Size LiveFrameEncoder::scaledSize(int width, int height, std::int64_t maxWidth) {
    if (maxWidth <= 0 || maxWidth >= width) return {width, height};
    // Adding half the divisor rounds to nearest: 1170 x 2532 at 400 gives 1013385 / 1170 = 866,
    // where plain division gives 865. The product is taken in 64 bits because it can exceed an
    // int.
    const long long scaled = (static_cast<long long>(height) * maxWidth + width / 2) / width;
    return {static_cast<int>(maxWidth), scaled < 1 ? 1 : static_cast<int>(scaled)};
}

std::optional<std::string> LiveFrameEncoder::encode(const PixelBuffer& frame, std::int64_t maxWidth, Format format,
                                                    int jpegQuality) {
    if (!frame || frame.pixelFormat() != PixelBuffer::formatBGRA) return std::nullopt;
    // A phone frame is opaque: the fourth byte is not read.
    const ImagePlane plane{reinterpret_cast<const std::uint8_t*>(frame.data()), frame.width(), frame.height(),
                           frame.bytesPerRow(), ImagePlane::Layout::bgrx};
    const Size size = scaledSize(frame.width(), frame.height(), maxWidth);
    try {
        std::optional<ScaledImage> scaled;
        // Comparing widths is enough, as scaledSize() changes the height only together with the
        // width.
        if (size.width != frame.width()) scaled = scaler_.scale(plane, size.width, size.height);
        const ImagePlane source = scaled ? scaled->plane() : plane;
        const auto bytes = format == Format::png ? PngEncoder::encode(source) : jpeg_.encode(source, jpegQuality);
        return std::string(bytes.begin(), bytes.end());
    } catch (const ImagingError&) {
        return std::nullopt;
    }
}

}  // namespace tessaray
