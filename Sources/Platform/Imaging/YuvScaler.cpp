#include "Platform/Imaging/YuvScaler.h"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <tuple>

#include "Platform/Imaging/FullRangeChroma.h"
#include "Platform/Imaging/ImageScaler.h"
#include "Platform/Imaging/ImagingError.h"
#include "Platform/Imaging/VectorPath.h"

namespace tessaray {

namespace {

void convertInto(const ImagePlane& source, YuvScaler::Range range, const YuvPlanes& planes) {
    // libyuv's "ARGB" is B, G, R, A in memory. Its J420 takes the chroma 4 pixels at a time, half
    // of a full-size frame's conversion: with AVX2 the luma is its J400 and the chroma ours.
    const bool ownChroma = range == YuvScaler::Range::full && VectorPathValues::chosen() != VectorPath::plain;
    const auto toYuv = range == YuvScaler::Range::full ? libyuv::ARGBToJ420 : libyuv::ARGBToI420;
    const int status =
        ownChroma ? libyuv::ARGBToJ400(source.data, static_cast<int>(source.bytesPerRow), planes.y, planes.yStride,
                                       source.width, source.height)
                  : toYuv(source.data, static_cast<int>(source.bytesPerRow), planes.y, planes.yStride, planes.cb,
                          planes.cbStride, planes.cr, planes.crStride, source.width, source.height);
    if (status != 0) throw ImagingError(ImagingError::Kind::scalingFailed, "libyuv refused the colour conversion.");
    if (ownChroma) FullRangeChroma::convert(source, planes.cb, planes.cbStride, planes.cr, planes.crStride);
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
    setSource(source, range);
    scaleRows(target, 0, target.height);
}

void YuvScaler::setSource(const ImagePlane& source, Range range) {
    source_ = source;
    range_ = range;
    converted_ = YuvPlanes::in(sourcePlanes_, source.width, source.height);
    convertedRows_ = 0;
}

void YuvScaler::scaleRows(const YuvPlanes& target, int firstRow, int endRow) {
    const int sourceHeight = converted_.height;
    // The last source row an area cell up to `end` of `to` reads, of `from`: ceil(end · from / to).
    const auto reach = [](int end, int from, int to) {
        return static_cast<int>((static_cast<std::int64_t>(end) * from + to - 1) / to);
    };
    const int lumaRows = reach(endRow, sourceHeight, target.height);
    const int chromaRows = 2 * reach(half(endRow), half(sourceHeight), half(target.height));
    // Whole pairs of rows, as the chroma of 4:2:0 takes them, and so the bytes of the whole-picture
    // conversion.
    const int needed = std::min(sourceHeight, (std::max(lumaRows, chromaRows) + 1) / 2 * 2);
    if (needed > convertedRows_) {
        const int from = convertedRows_;
        const ImagePlane rows{source_.data + static_cast<std::size_t>(from) * source_.bytesPerRow, source_.width,
                              needed - from, source_.bytesPerRow, source_.layout};
        const YuvPlanes into{converted_.y + static_cast<std::size_t>(from) * static_cast<std::size_t>(converted_.yStride),
                             converted_.yStride,
                             converted_.cb + static_cast<std::size_t>(from / 2) * static_cast<std::size_t>(converted_.cbStride),
                             converted_.cbStride,
                             converted_.cr + static_cast<std::size_t>(from / 2) * static_cast<std::size_t>(converted_.crStride),
                             converted_.crStride,
                             converted_.width,
                             needed - from};
        convertInto(rows, range_, into);
        convertedRows_ = needed;
    }
    const YuvPlanes& converted = converted_;
    luma_.scaleRows(converted.y, converted.yStride, converted.width, converted.height, target.y, target.yStride,
                    target.width, target.height, firstRow, endRow);
    for (const auto& [from, fromStride, to, toStride] :
         {std::tuple{converted.cb, converted.cbStride, target.cb, target.cbStride},
          std::tuple{converted.cr, converted.crStride, target.cr, target.crStride}})
        chroma_.scaleRows(from, fromStride, half(converted.width), half(converted.height), to, toStride,
                          half(target.width), half(target.height), firstRow / 2, half(endRow));
}

}  // namespace tessaray
