#include "Platform/Imaging/AreaFilter.h"

#include <algorithm>

namespace tessaray {
namespace {

// Each axis's weights sum to 2^12: a row's sums stay under 2^20, and a cell's total under 2^32.
constexpr int weightBits = 12;
constexpr std::uint32_t weightOne = 1u << weightBits;

}  // namespace

void AreaFilter::Axis::prepare(int sourceSize, int targetSize) {
    if (from == sourceSize && to == targetSize) return;
    from = sourceSize;
    to = targetSize;
    first.assign(static_cast<std::size_t>(targetSize), 0);
    count.assign(static_cast<std::size_t>(targetSize), 0);
    // Cell i covers [i · from / to, (i + 1) · from / to), in units of 1 / to source pixels so
    // that the bounds are exact integers.
    const auto cellStart = [&](int cell) { return static_cast<std::int64_t>(cell) * sourceSize; };
    taps = 0;
    for (int cell = 0; cell < targetSize; ++cell) {
        const std::int64_t start = cellStart(cell);
        const std::int64_t end = cellStart(cell + 1);
        const int firstPixel = static_cast<int>(start / targetSize);
        const int lastPixel = std::min(sourceSize - 1, static_cast<int>((end - 1) / targetSize));
        first[static_cast<std::size_t>(cell)] = firstPixel;
        count[static_cast<std::size_t>(cell)] = lastPixel - firstPixel + 1;
        taps = std::max(taps, lastPixel - firstPixel + 1);
    }
    weights.assign(static_cast<std::size_t>(targetSize) * static_cast<std::size_t>(taps), 0);
    for (int cell = 0; cell < targetSize; ++cell) {
        const std::int64_t start = cellStart(cell);
        const std::int64_t end = cellStart(cell + 1);
        const int firstPixel = first[static_cast<std::size_t>(cell)];
        std::uint32_t* cellWeights = weights.data() + static_cast<std::size_t>(cell) * static_cast<std::size_t>(taps);
        // Each weight is the step between the rounded shares covered before and after its pixel:
        // they sum to exactly 2^12 and none is negative, however many pixels the cell covers.
        const std::int64_t span = end - start;
        const auto share = [&](std::int64_t covered) { return (covered * weightOne + span / 2) / span; };
        std::int64_t covered = 0;
        for (int k = 0; k < count[static_cast<std::size_t>(cell)]; ++k) {
            const std::int64_t pixelStart = static_cast<std::int64_t>(firstPixel + k) * targetSize;
            const std::int64_t inside = std::min(end, pixelStart + targetSize) - std::max(start, pixelStart);
            cellWeights[k] = static_cast<std::uint32_t>(share(covered + inside) - share(covered));
            covered += inside;
        }
    }
}

namespace {

// One output row from the summed source rows: a fixed number of taps per cell (the weights past a
// cell's own pixels are zero), so the inner loop has no branch and unrolls. The column weights sum
// to 2^12 like the row weights, so a total stays below 255 · 2^24 + 2^23 < 2^32.
template <int Taps>
void columnsOf(const std::uint32_t* sums, const int* first, const std::uint32_t* weights, int targetWidth,
               int taps, std::uint8_t* out) {
    const int count = Taps > 0 ? Taps : taps;
    for (int x = 0; x < targetWidth; ++x) {
        const std::uint32_t* in = sums + first[x];
        const std::uint32_t* w = weights + static_cast<std::size_t>(x) * static_cast<std::size_t>(count);
        std::uint32_t total = std::uint32_t{1} << (2 * weightBits - 1);
        for (int k = 0; k < count; ++k) total += in[k] * w[k];
        out[x] = static_cast<std::uint8_t>(total >> (2 * weightBits));
    }
}

}  // namespace

void AreaFilter::scale(const std::uint8_t* source, int stride, int width, int height, std::uint8_t* target,
                       int targetStride, int targetWidth, int targetHeight) {
    columns_.prepare(width, targetWidth);
    rows_.prepare(height, targetHeight);
    const int columnTaps = columns_.taps;
    // The last cells read up to `taps` sums from their first pixel; the sums past the row stay 0.
    row_.assign(static_cast<std::size_t>(width + columnTaps), 0);
    std::uint32_t* const sums = row_.data();
    const auto columns = [&] {
        switch (columnTaps) {
            case 1: return &columnsOf<1>;
            case 2: return &columnsOf<2>;
            case 3: return &columnsOf<3>;
            case 4: return &columnsOf<4>;
            default: return &columnsOf<0>;
        }
    }();
    for (int y = 0; y < targetHeight; ++y) {
        const std::size_t cell = static_cast<std::size_t>(y);
        const std::uint32_t* rowWeights = rows_.weights.data() + cell * static_cast<std::size_t>(rows_.taps);
        const std::uint8_t* sourceRow = source + static_cast<std::size_t>(rows_.first[cell]) * static_cast<std::size_t>(stride);
        // A weight is at most 2^12: 16-bit factors let the compiler use its widening multiplies.
        {
            const auto weight = static_cast<std::uint16_t>(rowWeights[0]);
            for (int x = 0; x < width; ++x) sums[x] = static_cast<std::uint32_t>(std::uint16_t{sourceRow[x]} * weight);
        }
        for (int k = 1; k < rows_.count[cell]; ++k) {
            const std::uint8_t* more = sourceRow + static_cast<std::size_t>(k) * static_cast<std::size_t>(stride);
            const auto weight = static_cast<std::uint16_t>(rowWeights[k]);
            for (int x = 0; x < width; ++x) sums[x] += static_cast<std::uint32_t>(std::uint16_t{more[x]} * weight);
        }
        columns(sums, columns_.first.data(), columns_.weights.data(), targetWidth, columnTaps,
                target + static_cast<std::size_t>(y) * static_cast<std::size_t>(targetStride));
    }
}

}  // namespace tessaray
