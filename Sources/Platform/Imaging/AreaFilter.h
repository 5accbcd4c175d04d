#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Imaging/VectorPath.h"

namespace tessaray {

// Area averaging of one 8-bit plane: each output pixel is the mean of the source area it covers,
// pixels cut by the area's edge weighted by the part inside, in fixed point (a uniform plane keeps
// its value exactly). Rows first, then columns. The weights are kept while the sizes repeat, so a
// filter reused at one size allocates nothing. One thread at a time.
//
// With AVX-512 both passes run 16 pixels at a time, with AVX2 8 to 16: the same integer sums,
// and therefore the same bytes as the plain loops.
class AreaFilter {
public:
    // The passes run `path`, or the processor's widest where it cannot run that one.
    explicit AreaFilter(VectorPath path = VectorPathValues::chosen());

    // Sizes of at least 1 × 1 and at most 16384 on a side (the caller checks them).
    void scale(const std::uint8_t* source, int stride, int width, int height, std::uint8_t* target, int targetStride,
               int targetWidth, int targetHeight);
    // Only the output rows from `firstRow` (at `target`) up to `endRow`, as scale() makes them.
    void scaleRows(const std::uint8_t* source, int stride, int width, int height, std::uint8_t* target,
                   int targetStride, int targetWidth, int targetHeight, int firstRow, int endRow);

private:
    // The source pixels of each output cell of one axis and their weights (summing to one).
    struct Axis {
        int from = 0;
        int to = 0;
        int taps = 0;                   // the most source pixels one cell covers
        std::vector<int> first;         // per cell
        std::vector<int> count;         // per cell
        std::vector<std::uint32_t> weights;  // per cell, `taps` of them
        // For the vector columns: the same weights tap by tap (`to` of them per tap), and for each
        // tap and cell the source pixel's place after its block's first pixel, for blocks of
        // `block` cells; empty without blocks, or when a block reaches further than 2 · `block`
        // source pixels (a reduction by about two or more).
        int block = 0;
        std::vector<std::uint32_t> tapWeights;
        std::vector<std::int32_t> blockOffsets;
        void prepare(int sourceSize, int targetSize, int blockCells);
    };

    const VectorPath path_;
    Axis columns_;
    Axis rows_;
    std::vector<std::uint32_t> row_;  // one output row's sums before the columns
};

}  // namespace tessaray
