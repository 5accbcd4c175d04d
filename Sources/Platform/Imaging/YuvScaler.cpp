#include "Platform/Imaging/YuvScaler.h"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <tuple>

#include "Platform/Imaging/ImageScaler.h"
#include "Platform/Imaging/ImagingError.h"

namespace tessaray {

namespace {

void convertInto(const ImagePlane& source, YuvScaler::Range range, const YuvPlanes& planes) {
    // libyuv's "ARGB" is B, G, R, A in memory.
    const auto toYuv = range == YuvScaler::Range::full ? libyuv::ARGBToJ420 : libyuv::ARGBToI420;
    if (toYuv(source.data, static_cast<int>(source.bytesPerRow), planes.y, planes.yStride, planes.cb, planes.cbStride,
              planes.cr, planes.crStride, source.width, source.height) != 0)
        throw ImagingError(ImagingError::Kind::scalingFailed, "libyuv refused the colour conversion.");
}

int half(int side) { return (side + 1) / 2; }

}  // namespace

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
    if (source.width == target.width && source.height == target.height) {
        convertInto(source, range, target);
        return;
    }
    scaleRows(convertSource(source, range), target, 0, target.height);
}

YuvPlanes YuvScaler::convertSource(const ImagePlane& source, Range range) {
    const YuvPlanes converted = YuvPlanes::in(sourcePlanes_, source.width, source.height);
    convertInto(source, range, converted);
    return converted;
}

void YuvScaler::scaleRows(const YuvPlanes& converted, const YuvPlanes& target, int firstRow, int endRow) {
    luma_.scaleRows(converted.y, converted.yStride, converted.width, converted.height, target.y, target.yStride,
                    target.width, target.height, firstRow, endRow);
    for (const auto& [from, fromStride, to, toStride] :
         {std::tuple{converted.cb, converted.cbStride, target.cb, target.cbStride},
          std::tuple{converted.cr, converted.crStride, target.cr, target.crStride}})
        chroma_.scaleRows(from, fromStride, half(converted.width), half(converted.height), to, toStride,
                          half(target.width), half(target.height), firstRow / 2, half(endRow));
}

}  // namespace tessaray
