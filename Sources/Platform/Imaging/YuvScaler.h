#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Imaging/AreaFilter.h"
#include "Platform/Imaging/ImagePlane.h"

namespace tessaray {

// The three planes of a 4:2:0 picture, owned by the caller: luma of width × height, the two
// chroma planes of the halves rounded up.
struct YuvPlanes {
    std::uint8_t* y = nullptr;
    int yStride = 0;
    std::uint8_t* cb = nullptr;
    int cbStride = 0;
    std::uint8_t* cr = nullptr;
    int crStride = 0;
    int width = 0;
    int height = 0;

    // Planes of width × height in one block of `memory` (resized to fit, its capacity kept): Y,
    // then Cb, then Cr, rows unpadded.
    static YuvPlanes in(std::vector<std::uint8_t>& memory, int width, int height);
};

// BGRA/BGRX planes into 4:2:0 planes of any size, in one pass: the colours are converted once at
// the source's size (libyuv), and the planes are scaled with the area filter straight into the
// caller's planes; at the source's own size the conversion writes into them directly. Alpha is
// ignored. One scaler keeps its working memory and serves one thread at a time.
class YuvScaler {
public:
    enum class Range {
        // BT.601 over the whole byte: JPEG's own YCbCr (libyuv's J420).
        full,
        // BT.601 in limited range (16–235 luma): video's, as tagged SMPTE 170M (libyuv's I420).
        limited,
    };

    // The passes run `path` (as AreaFilter takes it); without one, the program's path.
    explicit YuvScaler(std::optional<VectorPath> path = std::nullopt);
    YuvScaler(const YuvScaler&) = delete;
    YuvScaler& operator=(const YuvScaler&) = delete;

    // Throws `ImagingError` for a source or target that ImageScaler::check() refuses.
    void convert(const ImagePlane& source, Range range, const YuvPlanes& target);

    // convert() in two steps, for a caller that takes the target a few rows at a time while they
    // are fresh in the cache: the source to read (kept by its address until the last scaleRows;
    // the caller has checked the sizes) ...
    void setSource(const ImagePlane& source, Range range);
    // ... and the target's luma rows from `firstRow` (even) up to `endRow` with their chroma rows,
    // into `target`'s planes from their first row; `target` gives the whole picture's size. The
    // source's rows are converted as the rows asked for first reach them, so each is read once
    // and scaled while its conversion is still in the cache, into a window that keeps only the
    // converted rows still to be read (a few dozen, where the whole frame's planes went out to
    // memory and back). Rows are asked for in order.
    void scaleRows(const YuvPlanes& target, int firstRow, int endRow);

private:
    VectorPath path() const;

    // The converted rows from `windowFirst_` (even) up to `convertedRows_` of the source of
    // setSource(): luma rows, then the chroma rows of their pairs.
    std::vector<std::uint8_t> windowY_;
    std::vector<std::uint8_t> windowCb_;
    std::vector<std::uint8_t> windowCr_;
    ImagePlane source_{};
    Range range_ = Range::full;
    int windowFirst_ = 0;
    int convertedRows_ = 0;
    std::optional<VectorPath> path_;
    AreaFilter luma_;
    AreaFilter chroma_;
};

}  // namespace tessaray
