#include "Platform/Imaging/YuvScaler.h"

#include <libyuv/convert_from_argb.h>

#include <tuple>

#include "Platform/Imaging/ImageScaler.h"
#include "Platform/Imaging/ImagingError.h"

namespace tessaray {

YuvPlanes YuvPlanes::in(std::vector<std::uint8_t>& memory, int width, int height) {
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const std::size_t lumaBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t chromaBytes = static_cast<std::size_t>(chromaWidth) * static_cast<std::size_t>(chromaHeight);
    memory.resize(lumaBytes + 2 * chromaBytes);
    std::uint8_t* y = memory.data();
    return YuvPlanes{y, width, y + lumaBytes, chromaWidth, y + lumaBytes + chromaBytes, chromaWidth, width, height};
}

void YuvScaler::convert(const ImagePlane& source, Range range, const YuvPlanes& target) {
    ImageScaler::check(source, target.width, target.height);
    const bool sameSize = source.width == target.width && source.height == target.height;
    const YuvPlanes converted = sameSize ? target : YuvPlanes::in(sourcePlanes_, source.width, source.height);
    // libyuv's "ARGB" is B, G, R, A in memory.
    const auto toYuv = range == Range::full ? libyuv::ARGBToJ420 : libyuv::ARGBToI420;
    if (toYuv(source.data, static_cast<int>(source.bytesPerRow), converted.y, converted.yStride, converted.cb,
              converted.cbStride, converted.cr, converted.crStride, source.width, source.height) != 0)
        throw ImagingError(ImagingError::Kind::scalingFailed, "libyuv refused the colour conversion.");
    if (sameSize) return;
    luma_.scale(converted.y, converted.yStride, converted.width, converted.height, target.y, target.yStride,
                target.width, target.height);
    const auto half = [](int side) { return (side + 1) / 2; };
    for (const auto& [from, fromStride, to, toStride] :
         {std::tuple{converted.cb, converted.cbStride, target.cb, target.cbStride},
          std::tuple{converted.cr, converted.crStride, target.cr, target.crStride}})
        chroma_.scale(from, fromStride, half(converted.width), half(converted.height), to, toStride, half(target.width),
                      half(target.height));
}

}  // namespace tessaray
