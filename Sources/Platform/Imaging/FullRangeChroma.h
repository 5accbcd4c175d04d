#pragma once

#include <cstdint>

#include "Platform/Imaging/ImagePlane.h"
#include "Platform/Imaging/VectorPath.h"

namespace tessaray::FullRangeChroma {

// The two chroma planes of JPEG's full-range 4:2:0 (BT.601 over the whole byte) from BGRA/BGRX
// rows: each sample from a 2 × 2 block (the last column or row alone on odd sides), its colours
// averaged in rounded halves, first down then across, then
//   Cb = (127 B − 84 G − 43 R + 0x8080) >> 8,  Cr = (127 R − 107 G − 20 B + 0x8080) >> 8,
// the bytes of libyuv's J420 chroma, whose own rows are much slower here. The rows are those of
// `source`, which starts on an even row of the picture; `cb` and `cr` get (height + 1) / 2 rows of
// (width + 1) / 2 samples. The AVX2 path (also AVX-512's) takes 32 pixels a step, with the plain
// loop's bytes.
void convert(const ImagePlane& source, std::uint8_t* cb, int cbStride, std::uint8_t* cr, int crStride,
             VectorPath path = VectorPathValues::chosen());

}  // namespace tessaray::FullRangeChroma
