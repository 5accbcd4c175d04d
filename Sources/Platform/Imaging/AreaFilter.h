#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Imaging/VectorPath.h"

namespace tessaray {

// Area averaging of one 8-bit plane: each output pixel is the mean of the source area it covers,
// pixels cut by the area's edge weighted by the part inside, in fixed point (a uniform plane keeps
// its value exactly). Rows first, into 16-bit sums, then columns. The weights are kept while the
// sizes repeat, so a filter reused at one size allocates nothing. One thread at a time.
//
// The rows run 16 pixels at a time with AVX-512 or AVX2; the columns take 8 cells at a time, two
// taps per multiply-add, on either, up to a reduction of 2×. The same integer sums, and therefore
// the same bytes, as the plain loops.
class AreaFilter {
public:
    // The passes run `path`, or the processor's widest where it cannot run that one; without
    // one, the program's path at each scale (VectorPathValues::chosen()).
    explicit AreaFilter(std::optional<VectorPath> path = std::nullopt);

    // Sizes of at least 1 × 1 and at most 16384 on a side (the caller checks them).
    void scale(const std::uint8_t* source, int stride, int width, int height, std::uint8_t* target, int targetStride,
               int targetWidth, int targetHeight);
    // Only the output rows from `firstRow` (at `target`) up to `endRow`, as scale() makes them,
    // from a source whose rows start at `sourceFirstRow` (at `source`): the rows those output
    // rows read, and no others, need to be there.
    void scaleRows(const std::uint8_t* source, int stride, int width, int height, std::uint8_t* target,
                   int targetStride, int targetWidth, int targetHeight, int firstRow, int endRow,
                   int sourceFirstRow = 0);

    // The path the last scale's column pass took: plain where the cells' taps do not fit the
    // vector blocks (a reduction by more than about 2×), or on the plain path.
    VectorPath columnPath() const;

private:
    // The source pixels of each output cell of one axis and their weights (summing to one).
    struct Axis {
        int from = 0;
        int to = 0;
        int taps = 0;                   // the most source pixels one cell covers
        std::vector<int> first;         // per cell
        std::vector<int> count;         // per cell
        std::vector<std::uint32_t> weights;  // per cell, `taps` of them
        // For the vector columns, per block of 8 cells and pair of taps: the byte shuffle that
        // picks each cell's two sums out of the 8 after the first pixel of its half-block, and
        // the two weights of each cell as one 32-bit pair. Empty without blocks, or when a cell's
        // taps reach past those 8 sums.
        bool wantsBlocks = false;
        bool blocks = false;
        bool oneLoad = false;  // every pair's shuffle reads the half-block's first 8 sums
        std::vector<std::uint8_t> pairShuffles;
        std::vector<std::uint32_t> pairWeights;
        void prepare(int sourceSize, int targetSize, bool vectorBlocks);
        // The shuffles and weights of the blocks, one load a block or one a pair; false where a
        // tap falls outside its load's 8 sums.
        bool placeTaps(bool single);
        int pairs() const { return (taps + 1) / 2; }
    };

    const std::optional<VectorPath> path_;
    Axis columns_;
    Axis rows_;
    std::vector<std::uint16_t> row_;  // one output row's sums before the columns
};

}  // namespace tessaray
