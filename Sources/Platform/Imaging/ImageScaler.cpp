#include "Platform/Imaging/ImageScaler.h"

#include <string>

extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/pixfmt.h>
}

#include "Platform/Imaging/ImagingError.h"

namespace tessaray {
namespace {

// libswscale works on int sizes and strides; this keeps every product well inside them.
constexpr int maximumSide = 16384;

// libswscale's vector code writes whole blocks; rows this far apart never need its slow path.
constexpr int rowAlignment = 64;

int alignedStride(int bytes) {
    return (bytes + rowAlignment - 1) / rowAlignment * rowAlignment;
}

void checkSource(const ImagePlane& source) {
    if (!source.isValid()) {
        throw ImagingError(ImagingError::Kind::invalidPlane,
                           "Invalid image plane " + std::to_string(source.width) + "x" +
                               std::to_string(source.height) + " with " +
                               std::to_string(source.bytesPerRow) + " bytes per row.");
    }
    if (source.width > maximumSide || source.height > maximumSide ||
        source.bytesPerRow > static_cast<std::size_t>(maximumSide) * 8) {
        throw ImagingError(ImagingError::Kind::invalidPlane,
                           "Image plane too large: " + std::to_string(source.width) + "x" +
                               std::to_string(source.height) + ".");
    }
}

void checkTarget(int width, int height) {
    if (width < 1 || height < 1 || width > maximumSide || height > maximumSide) {
        throw ImagingError(ImagingError::Kind::invalidSize, "Invalid output size " + std::to_string(width) +
                                                                "x" + std::to_string(height) + ".");
    }
}

AVPixelFormat packedFormat(ImagePlane::Layout layout) {
    return layout == ImagePlane::Layout::bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR0;
}

}  // namespace

ImageScaler::ImageScaler() = default;

ImageScaler::~ImageScaler() {
    sws_freeContext(context_);
}

ScaledImage ImageScaler::scale(const ImagePlane& source, int width, int height) {
    return convert(source, width, height, false);
}

ScaledImage ImageScaler::scaleToGray(const ImagePlane& source, int width, int height) {
    return convert(source, width, height, true);
}

ScaledImage ImageScaler::convert(const ImagePlane& source, int width, int height, bool gray) {
    checkSource(source);
    checkTarget(width, height);

    // Colour goes through planar RGB: libswscale then resamples the channels as they are, where
    // packed RGB output would take a round trip through YUV (three times slower, and lossy).
    const bool alpha = source.layout == ImagePlane::Layout::bgra;
    const AVPixelFormat targetFormat = gray ? AV_PIX_FMT_GRAY8 : alpha ? AV_PIX_FMT_GBRAP : AV_PIX_FMT_GBRP;
    context_ = sws_getCachedContext(context_, source.width, source.height, packedFormat(source.layout), width, height,
                                    targetFormat, SWS_AREA | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (context_ == nullptr) {
        throw ImagingError(ImagingError::Kind::scalingFailed, "libswscale refused the conversion.");
    }
    if (gray) {
        // Grey output defaults to video range (16 to 235); luma for pictures spans the full byte.
        const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
        if (sws_setColorspaceDetails(context_, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16) < 0) {
            throw ImagingError(ImagingError::Kind::scalingFailed, "libswscale refused full-range grey.");
        }
    }

    ScaledImage image;
    image.width = width;
    image.height = height;
    image.bytesPerPixel = gray ? 1 : 4;
    image.layout = source.layout;
    image.bytesPerRow = static_cast<std::size_t>(alignedStride(width * image.bytesPerPixel));
    image.pixels.resize(image.bytesPerRow * static_cast<std::size_t>(height));

    const int planeStride = alignedStride(width);
    const std::size_t planeBytes = static_cast<std::size_t>(planeStride) * static_cast<std::size_t>(height);
    if (!gray) planes_.resize(planeBytes * (alpha ? 4 : 3));
    // libswscale's planar RGB order is green, blue, red, then alpha.
    std::uint8_t* const targetData[4] = {
        gray ? image.pixels.data() : planes_.data(), gray ? nullptr : planes_.data() + planeBytes,
        gray ? nullptr : planes_.data() + 2 * planeBytes, alpha && !gray ? planes_.data() + 3 * planeBytes : nullptr};
    const int stride = gray ? static_cast<int>(image.bytesPerRow) : planeStride;
    const int targetStride[4] = {stride, gray ? 0 : stride, gray ? 0 : stride, alpha && !gray ? stride : 0};
    const std::uint8_t* const sourceData[4] = {source.data, nullptr, nullptr, nullptr};
    const int sourceStride[4] = {static_cast<int>(source.bytesPerRow), 0, 0, 0};
    if (sws_scale(context_, sourceData, sourceStride, 0, source.height, targetData, targetStride) != height) {
        throw ImagingError(ImagingError::Kind::scalingFailed, "libswscale did not produce every row.");
    }
    if (gray) return image;

    for (int y = 0; y < height; ++y) {
        const std::size_t offset = static_cast<std::size_t>(y) * static_cast<std::size_t>(planeStride);
        const std::uint8_t* g = targetData[0] + offset;
        const std::uint8_t* b = targetData[1] + offset;
        const std::uint8_t* r = targetData[2] + offset;
        const std::uint8_t* a = alpha ? targetData[3] + offset : nullptr;
        std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * image.bytesPerRow;
        for (int x = 0; x < width; ++x) {
            out[4 * x] = b[x];
            out[4 * x + 1] = g[x];
            out[4 * x + 2] = r[x];
            out[4 * x + 3] = a ? a[x] : 255;
        }
    }
    return image;
}

}  // namespace tessaray
