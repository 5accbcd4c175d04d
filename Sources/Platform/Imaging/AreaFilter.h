#pragma once

#include <cstdint>
#include <vector>

namespace tessaray {

// Area averaging of one 8-bit plane: each output pixel is the mean of the source area it covers,
// pixels cut by the area's edge weighted by the part inside, in fixed point (a uniform plane keeps
// its value exactly). Rows first, then columns. The weights are kept while the sizes repeat, so a
// filter reused at one size allocates nothing. One thread at a time.
class AreaFilter {
public:
    // Sizes of at least 1 × 1 and at most 16384 on a side (the caller checks them).
    void scale(const std::uint8_t* source, int stride, int width, int height, std::uint8_t* target, int targetStride,
               int targetWidth, int targetHeight);

private:
    // The source pixels of each output cell of one axis and their weights (summing to one).
    struct Axis {
        int from = 0;
        int to = 0;
        int taps = 0;                   // the most source pixels one cell covers
        std::vector<int> first;         // per cell
        std::vector<int> count;         // per cell
        std::vector<std::uint32_t> weights;  // per cell, `taps` of them
        void prepare(int sourceSize, int targetSize);
    };

    Axis columns_;
    Axis rows_;
    std::vector<std::uint32_t> row_;  // one output row's sums before the columns
};

}  // namespace tessaray
