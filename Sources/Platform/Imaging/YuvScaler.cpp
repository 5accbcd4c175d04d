/*
 * Turns one BGRA picture into 4:2:0 planes, scaling on the way. At equal sizes the colour
 * conversion writes straight into the target. Otherwise setSource() resets a window of converted
 * source rows, and scaleRows() works out for each band which source rows it reads, moves the
 * window up to them, converts the missing ones and scales luma and chroma from there. The window
 * only moves forward, so setSource() must come first and the bands must follow from top to bottom.
 */
#include "Platform/Imaging/YuvScaler.h"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "Platform/Imaging/FullRangeYuv.h"
#include "Platform/Imaging/ImageScaler.h"
#include "Platform/Imaging/ImagingError.h"
#include "Platform/Imaging/VectorPath.h"

namespace tessaray {

namespace {

// Nothing is scaled here, so `planes` needs room for the source's whole size. The source may be a
// strip of a picture, as in scaleRows(), but must then start on an even row, or the chroma would
// average the wrong pairs.
void convertInto(const ImagePlane& source, YuvScaler::Range range, const YuvPlanes& planes, VectorPath path) {
    // libyuv's "ARGB" is B, G, R, A in memory. Its J420 takes the chroma 4 pixels at a time, half
    // of a full-size frame's conversion, and reads the rows twice (luma, then chroma): with AVX2
    // the conversion is ours, one read.
    if (range == YuvScaler::Range::full && path != VectorPath::plain) {
        FullRangeYuv::convert(source, planes.y, planes.yStride, planes.cb, planes.cbStride, planes.cr, planes.crStride);
        return;
    }
    const auto toYuv = range == YuvScaler::Range::full ? libyuv::ARGBToJ420 : libyuv::ARGBToI420;
    const int status = toYuv(source.data, static_cast<int>(source.bytesPerRow), planes.y, planes.yStride, planes.cb,
                             planes.cbStride, planes.cr, planes.crStride, source.width, source.height);
    if (status != 0) throw ImagingError(ImagingError::Kind::scalingFailed, "libyuv refused the colour conversion.");
}

// Rounds up, so that an odd last column or row still has a chroma sample: 5 gives 3, 4 gives 2.
int half(int side) { return (side + 1) / 2; }

}  // namespace

YuvScaler::YuvScaler(std::optional<VectorPath> path)
    : path_(path ? std::optional(VectorPathValues::runnable(*path)) : std::nullopt), luma_(path), chroma_(path) {}

// Asked again for each conversion, so without a fixed path the value of chosen() at that moment
// counts.
VectorPath YuvScaler::path() const { return path_.value_or(VectorPathValues::chosen()); }

YuvPlanes YuvPlanes::in(std::vector<std::uint8_t>& memory, int width, int height) {
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const std::size_t lumaBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t chromaBytes = static_cast<std::size_t>(chromaWidth) * static_cast<std::size_t>(chromaHeight);
    // For 5 × 3 this is 15 + 2 · 6 = 27 bytes, with Cb at 15 and Cr at 21. The resize comes before
    // the pointers are taken because it may move the block; a later reallocation of `memory`
    // invalidates them.
    memory.resize(lumaBytes + 2 * chromaBytes);
    std::uint8_t* y = memory.data();
    return YuvPlanes{y, width, y + lumaBytes, chromaWidth, y + lumaBytes + chromaBytes, chromaWidth, width, height};
}

void YuvScaler::convert(const ImagePlane& source, Range range, const YuvPlanes& target) {
    ImageScaler::check(source, target.width, target.height);
    if (source.width == target.width && source.height == target.height) {
        convertInto(source, range, target, path());
        return;
    }
    setSource(source, range);
    // In bands, so that the converted rows stay in the cache between their conversion and scale.
    constexpr int band = 16;
    // The even band keeps row / 2 exact, so luma and chroma stay in step. Only the plane pointers
    // move down to the band; `part` keeps the full height, from which scaleRows() takes its ratio.
    for (int row = 0; row < target.height; row += band) {
        YuvPlanes part = target;
        part.y += static_cast<std::size_t>(row) * static_cast<std::size_t>(target.yStride);
        part.cb += static_cast<std::size_t>(row / 2) * static_cast<std::size_t>(target.cbStride);
        part.cr += static_cast<std::size_t>(row / 2) * static_cast<std::size_t>(target.crStride);
        scaleRows(part, row, std::min(target.height, row + band));
    }
}

void YuvScaler::setSource(const ImagePlane& source, Range range) {
    source_ = source;
    range_ = range;
    // Empties the window but keeps its memory. This is also the way back to the top of a picture,
    // as scaleRows() does not move the window backwards.
    windowFirst_ = 0;
    convertedRows_ = 0;
}

void YuvScaler::scaleRows(const YuvPlanes& target, int firstRow, int endRow) {
    const int sourceWidth = source_.width;
    const int sourceHeight = source_.height;
    const int chromaWidth = half(sourceWidth);
    // The first source row an area cell from `start` of `to` reads, of `from`: start · from / to;
    // the last one up to `end`: ceil(end · from / to).
    const auto start = [](int first, int from, int to) {
        return static_cast<int>(static_cast<std::int64_t>(first) * from / to);
    };
    // Rounds up, so that a source row the last cell covers only in part is included. The product
    // is 64-bit because a row number times a height can exceed an int.
    const auto reach = [](int end, int from, int to) {
        return static_cast<int>((static_cast<std::int64_t>(end) * from + to - 1) / to);
    };
    // Whole pairs of rows, as the chroma of 4:2:0 takes them, and so the bytes of the whole-picture
    // conversion.
    const int lowest = std::min(start(firstRow, sourceHeight, target.height),
                                2 * start(firstRow / 2, half(sourceHeight), half(target.height))) / 2 * 2;
    // Luma and chroma round separately, so the wider span counts. Scaling 1000 rows to 300, target
    // rows 16 to 32 start at luma 53 and chroma 26, which makes `lowest` 52; they reach luma 107
    // and chroma 54, which makes `needed` 108. With an odd source height the cap at its last row
    // can leave `needed` odd.
    const int lumaRows = reach(endRow, sourceHeight, target.height);
    const int chromaRows = 2 * reach(half(endRow), half(sourceHeight), half(target.height));
    const int needed = std::min(sourceHeight, (std::max(lumaRows, chromaRows) + 1) / 2 * 2);
    // The rows no longer read leave the window; the ones still to be read move to its front.
    if (lowest > windowFirst_) {
        // In that example the band before ended at 54, so luma rows 52 and 53 stay. Zero when no
        // converted row is still wanted.
        const int kept = std::max(0, convertedRows_ - lowest);
        const auto shift = [&](std::vector<std::uint8_t>& plane, int rowBytes, int from, int rows) {
            if (rows > 0)
                std::memmove(plane.data(), plane.data() + static_cast<std::size_t>(from) * static_cast<std::size_t>(rowBytes),
                         static_cast<std::size_t>(rows) * static_cast<std::size_t>(rowBytes));
        };
        shift(windowY_, sourceWidth, lowest - windowFirst_, kept);
        shift(windowCb_, chromaWidth, (lowest - windowFirst_) / 2, kept / 2);
        shift(windowCr_, chromaWidth, (lowest - windowFirst_) / 2, kept / 2);
        windowFirst_ = lowest;
        // If the caller skipped rows, conversion resumes at the window's new first row and the
        // rows between are not converted.
        convertedRows_ = std::max(convertedRows_, lowest);
    }
    const auto rowsOf = [&](std::vector<std::uint8_t>& plane, int rowBytes, int rows) {
        const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(rowBytes);
        // Growing keeps the rows already at the front. It may also move the plane, so the pointers
        // below are valid only because they are taken after it.
        if (plane.size() < bytes) plane.resize(bytes);
        return plane.data();
    };
    std::uint8_t* y = rowsOf(windowY_, sourceWidth, needed - windowFirst_);
    std::uint8_t* cb = rowsOf(windowCb_, chromaWidth, half(needed - windowFirst_));
    std::uint8_t* cr = rowsOf(windowCr_, chromaWidth, half(needed - windowFirst_));
    // Appends just the missing rows: in the example 54 to 108, at window row 2. Both `from` and
    // `at` are even here, since an odd convertedRows_ means the source's end is reached, so the
    // chroma pairs match those of a whole-picture conversion.
    if (needed > convertedRows_) {
        const int from = convertedRows_;
        const int at = from - windowFirst_;
        const ImagePlane rows{source_.data + static_cast<std::size_t>(from) * source_.bytesPerRow, sourceWidth,
                              needed - from, source_.bytesPerRow, source_.layout};
        const YuvPlanes into{y + static_cast<std::size_t>(at) * static_cast<std::size_t>(sourceWidth), sourceWidth,
                             cb + static_cast<std::size_t>(at / 2) * static_cast<std::size_t>(chromaWidth), chromaWidth,
                             cr + static_cast<std::size_t>(at / 2) * static_cast<std::size_t>(chromaWidth), chromaWidth,
                             sourceWidth, needed - from};
        convertInto(rows, range_, into, path());
        convertedRows_ = needed;
    }
    luma_.scaleRows(y, sourceWidth, sourceWidth, sourceHeight, target.y, target.yStride, target.width, target.height,
                    firstRow, endRow, windowFirst_);
    // Luma rows 16 to 32 go with chroma rows 8 to 16. Rounding `endRow` up gives an odd last luma
    // row its chroma: 32 to 45 takes 16 to 23.
    for (const auto& [from, to, toStride] : {std::tuple{cb, target.cb, target.cbStride}, std::tuple{cr, target.cr, target.crStride}})
        chroma_.scaleRows(from, chromaWidth, chromaWidth, half(sourceHeight), to, toStride, half(target.width),
                          half(target.height), firstRow / 2, half(endRow), windowFirst_ / 2);
}

}  // namespace tessaray
