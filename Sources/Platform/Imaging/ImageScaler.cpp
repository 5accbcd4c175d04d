#include "Platform/Imaging/ImageScaler.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <string>

#include "Platform/Imaging/ImagingError.h"

namespace tessaray {
namespace {

// libyuv works on int sizes and strides; this keeps every product well inside them.
constexpr int maximumScaledSide = 16384;

// Rows this far apart keep libyuv's vector code on its aligned paths.
constexpr int rowAlignment = 64;

int alignedStride(int bytes) {
    return (bytes + rowAlignment - 1) / rowAlignment * rowAlignment;
}

std::size_t planeBytes(int stride, int height) {
    return static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
}

void prepare(ScaledImage& image, int width, int height, int bytesPerPixel, ImagePlane::Layout layout) {
    image.width = width;
    image.height = height;
    image.bytesPerPixel = bytesPerPixel;
    image.layout = layout;
    image.bytesPerRow = static_cast<std::size_t>(alignedStride(width * bytesPerPixel));
    // resize() keeps the capacity: a scaler reused at one size allocates once.
    image.pixels.resize(image.bytesPerRow * static_cast<std::size_t>(height));
}

}  // namespace

void ImageScaler::check(const ImagePlane& source, int width, int height) {
    if (!source.isValid()) {
        throw ImagingError(ImagingError::Kind::invalidPlane,
                           "Invalid image plane " + std::to_string(source.width) + "x" +
                               std::to_string(source.height) + " with " +
                               std::to_string(source.bytesPerRow) + " bytes per row.");
    }
    if (source.width > maximumScaledSide || source.height > maximumScaledSide ||
        source.bytesPerRow > static_cast<std::size_t>(maximumScaledSide) * 8) {
        throw ImagingError(ImagingError::Kind::invalidPlane,
                           "Image plane too large: " + std::to_string(source.width) + "x" +
                               std::to_string(source.height) + ".");
    }
    if (width < 1 || height < 1 || width > maximumScaledSide || height > maximumScaledSide) {
        throw ImagingError(ImagingError::Kind::invalidSize, "Invalid output size " + std::to_string(width) +
                                                                "x" + std::to_string(height) + ".");
    }
}

ScaledImage ImageScaler::scale(const ImagePlane& source, int width, int height) {
    ScaledImage image;
    scale(source, width, height, image);
    return image;
}

void ImageScaler::scale(const ImagePlane& source, int width, int height, ScaledImage& target) {
    check(source, width, height);
    prepare(target, width, height, 4, source.layout);
    const bool alpha = source.layout == ImagePlane::Layout::bgra;
    const int channels = alpha ? 4 : 3;
    const int sourceStride = alignedStride(source.width);
    const int targetStride = alignedStride(width);
    const std::size_t sourceBytes = planeBytes(sourceStride, source.height);
    const std::size_t targetBytes = planeBytes(targetStride, height);
    sourcePlanes_.resize(sourceBytes * static_cast<std::size_t>(channels));
    targetPlanes_.resize(targetBytes * static_cast<std::size_t>(channels));
    const auto sourcePlane = [&](int channel) { return sourcePlanes_.data() + sourceBytes * static_cast<std::size_t>(channel); };
    const auto targetPlane = [&](int channel) { return targetPlanes_.data() + targetBytes * static_cast<std::size_t>(channel); };
    // libyuv's "ARGB" is B, G, R, A in memory; its planes come as red, green, blue, alpha.
    libyuv::SplitARGBPlane(source.data, static_cast<int>(source.bytesPerRow), sourcePlane(0), sourceStride,
                           sourcePlane(1), sourceStride, sourcePlane(2), sourceStride, alpha ? sourcePlane(3) : nullptr,
                           sourceStride, source.width, source.height);
    for (int channel = 0; channel < channels; ++channel) {
        filter_.scale(sourcePlane(channel), sourceStride, source.width, source.height, targetPlane(channel),
                      targetStride, width, height);
    }
    // Without an alpha plane the fourth bytes are made opaque.
    libyuv::MergeARGBPlane(targetPlane(0), targetStride, targetPlane(1), targetStride, targetPlane(2), targetStride,
                           alpha ? targetPlane(3) : nullptr, targetStride, target.pixels.data(),
                           static_cast<int>(target.bytesPerRow), width, height);
}

ScaledImage ImageScaler::scaleToGray(const ImagePlane& source, int width, int height) {
    check(source, width, height);
    const int lumaStride = alignedStride(source.width);
    sourcePlanes_.resize(planeBytes(lumaStride, source.height));
    // J400 is the full-range luma of JPEG: BT.601 weights over the whole byte. Luma is linear in
    // the channels, so converting before scaling gives the same picture for a quarter of the work.
    if (libyuv::ARGBToJ400(source.data, static_cast<int>(source.bytesPerRow), sourcePlanes_.data(), lumaStride,
                           source.width, source.height) != 0) {
        throw ImagingError(ImagingError::Kind::scalingFailed, "libyuv refused the grey conversion.");
    }
    ScaledImage image;
    prepare(image, width, height, 1, source.layout);
    filter_.scale(sourcePlanes_.data(), lumaStride, source.width, source.height, image.pixels.data(),
                  static_cast<int>(image.bytesPerRow), width, height);
    return image;
}

}  // namespace tessaray
