#pragma once

#include <cstdint>

#include "Platform/Imaging/ImagePlane.h"

namespace tessaray::FullRangeChroma {

// The two chroma planes of JPEG's full-range 4:2:0 (BT.601 over the whole byte) from BGRA/BGRX
// rows: each sample from a 2 × 2 block (the last column or row alone on odd sides), its colours
// averaged in rounded halves, first down then across, then
//   Cb = (127 B − 84 G − 43 R + 0x8080) >> 8,  Cr = (127 R − 107 G − 20 B + 0x8080) >> 8,
// the bytes of libyuv's J420 chroma, 32 pixels a step with AVX2 where libyuv's own rows take 4
// (its J420 spent half its time on them). The rows are those of `source`, which starts on an even
// row of the picture; `cb` and `cr` get (height + 1) / 2 rows of (width + 1) / 2 samples. For
// processors with AVX2 only: the plain path keeps libyuv's J420.
void convert(const ImagePlane& source, std::uint8_t* cb, int cbStride, std::uint8_t* cr, int crStride);

}  // namespace tessaray::FullRangeChroma
