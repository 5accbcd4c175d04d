#pragma once

#include <cstdint>

#include "Platform/Imaging/ImagePlane.h"

namespace tessaray::FullRangeYuv {

// JPEG's full-range 4:2:0 (BT.601 over the whole byte) from BGRA/BGRX rows, the bytes of
// libyuv's J420, in one pass over the rows with AVX2, 32 pixels a step: the luma is
//   Y = (29 B + 150 G + 77 R + 128) >> 8,
// as libyuv's J400 rows make it; each chroma sample comes from a 2 × 2 block (the last column or
// row alone on odd sides), its colours averaged in rounded halves, first down then across, then
//   Cb = (127 B − 84 G − 43 R + 0x8080) >> 8,  Cr = (127 R − 107 G − 20 B + 0x8080) >> 8,
// where libyuv's own chroma rows take 4 pixels a step (its J420 spent half its time on them).
// Both come from the same loads, so each row pair is read once. The rows are those of `source`,
// which starts on an even row of the picture; `y` gets its rows, `cb` and `cr` (height + 1) / 2
// rows of (width + 1) / 2 samples. For processors with AVX2 only: the plain path keeps libyuv's
// J420.
void convert(const ImagePlane& source, std::uint8_t* y, int yStride, std::uint8_t* cb, int cbStride, std::uint8_t* cr,
             int crStride);

}  // namespace tessaray::FullRangeYuv
