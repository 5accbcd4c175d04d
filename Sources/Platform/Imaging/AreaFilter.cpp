#include "Platform/Imaging/AreaFilter.h"

#include <immintrin.h>

#include <algorithm>

namespace tessaray {
namespace {

// Each axis's weights sum to 2^12: a row's sums stay under 2^20, and a cell's total under 2^32.
constexpr int weightBits = 12;
constexpr std::uint32_t weightOne = 1u << weightBits;

// The wide passes take 16 cells at a time, from the 32 source pixels after a block's first.
constexpr int block = 16;
constexpr int blockReach = 2 * block;

bool processorHasAVX512() {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}

}  // namespace

AreaFilter::AreaFilter(Vectors vectors) : wide_(vectors == Vectors::best && processorHasAVX512()) {}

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
    tapWeights.assign(static_cast<std::size_t>(targetSize) * static_cast<std::size_t>(taps), 0);
    blockOffsets.assign(tapWeights.size(), 0);
    for (int cell = 0; cell < targetSize; ++cell) {
        const int blockFirst = first[static_cast<std::size_t>(cell / block * block)];
        for (int k = 0; k < taps; ++k) {
            const std::size_t at = static_cast<std::size_t>(k) * static_cast<std::size_t>(targetSize) + static_cast<std::size_t>(cell);
            tapWeights[at] = weights[static_cast<std::size_t>(cell) * static_cast<std::size_t>(taps) + static_cast<std::size_t>(k)];
            const int offset = first[static_cast<std::size_t>(cell)] - blockFirst + k;
            if (offset >= blockReach) {
                tapWeights.clear();
                blockOffsets.clear();
                return;
            }
            blockOffsets[at] = offset;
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

// GCC 12's AVX-512 intrinsics start their results from a deliberately undefined value, which its
// own flow analysis then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The plain loops' arithmetic, 16 pixels at a time.
__attribute__((target("avx512f"))) void rowsWide(const std::uint8_t* sourceRow, std::size_t stride, int count,
                                                 const std::uint32_t* weights, int width, std::uint32_t* sums) {
    int x = 0;
    for (; x + block <= width; x += block) {
        __m512i total = _mm512_setzero_si512();
        for (int k = 0; k < count; ++k) {
            const auto* bytes = reinterpret_cast<const __m128i*>(sourceRow + static_cast<std::size_t>(k) * stride + x);
            total = _mm512_add_epi32(total, _mm512_mullo_epi32(_mm512_cvtepu8_epi32(_mm_loadu_si128(bytes)),
                                                               _mm512_set1_epi32(static_cast<int>(weights[k]))));
        }
        _mm512_storeu_si512(sums + x, total);
    }
    for (; x < width; ++x) {
        std::uint32_t total = 0;
        for (int k = 0; k < count; ++k) total += std::uint32_t{sourceRow[static_cast<std::size_t>(k) * stride + x]} * weights[k];
        sums[x] = total;
    }
}

// Each block's 32 sums are loaded once; every cell's taps are picked from them by offset. The
// sums past the row are zero and read with zero weights, as in the plain loop.
__attribute__((target("avx512f"))) void columnsWide(const std::uint32_t* sums, const int* first,
                                                    const std::int32_t* offsets, const std::uint32_t* tapWeights,
                                                    const std::uint32_t* weights, int targetWidth, int taps,
                                                    std::uint8_t* out) {
    const __m512i half = _mm512_set1_epi32(1 << (2 * weightBits - 1));
    int x = 0;
    for (; x + block <= targetWidth; x += block) {
        const std::uint32_t* from = sums + first[x];
        const __m512i low = _mm512_loadu_si512(from);
        const __m512i high = _mm512_loadu_si512(from + block);
        __m512i total = half;
        for (int k = 0; k < taps; ++k) {
            const std::size_t at = static_cast<std::size_t>(k) * static_cast<std::size_t>(targetWidth) + static_cast<std::size_t>(x);
            const __m512i in = _mm512_permutex2var_epi32(low, _mm512_loadu_si512(offsets + at), high);
            total = _mm512_add_epi32(total, _mm512_mullo_epi32(in, _mm512_loadu_si512(tapWeights + at)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm512_cvtepi32_epi8(_mm512_srli_epi32(total, 2 * weightBits)));
    }
    if (x < targetWidth)
        columnsOf<0>(sums, first + x, weights + static_cast<std::size_t>(x) * static_cast<std::size_t>(taps), targetWidth - x,
                     taps, out + x);
}

#pragma GCC diagnostic pop

}  // namespace

void AreaFilter::scale(const std::uint8_t* source, int stride, int width, int height, std::uint8_t* target,
                       int targetStride, int targetWidth, int targetHeight) {
    scaleRows(source, stride, width, height, target, targetStride, targetWidth, targetHeight, 0, targetHeight);
}

void AreaFilter::scaleRows(const std::uint8_t* source, int stride, int width, int height, std::uint8_t* target,
                           int targetStride, int targetWidth, int targetHeight, int firstRow, int endRow) {
    columns_.prepare(width, targetWidth);
    rows_.prepare(height, targetHeight);
    const int columnTaps = columns_.taps;
    // The last cells read up to `taps` sums from their first pixel, the wide pass a block's 32;
    // the sums past the row stay 0.
    row_.assign(static_cast<std::size_t>(width + columnTaps + blockReach), 0);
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
    for (int y = firstRow; y < endRow; ++y) {
        const std::size_t cell = static_cast<std::size_t>(y);
        const std::uint32_t* rowWeights = rows_.weights.data() + cell * static_cast<std::size_t>(rows_.taps);
        const std::uint8_t* sourceRow = source + static_cast<std::size_t>(rows_.first[cell]) * static_cast<std::size_t>(stride);
        std::uint8_t* out = target + static_cast<std::size_t>(y - firstRow) * static_cast<std::size_t>(targetStride);
        if (wide_) {
            rowsWide(sourceRow, static_cast<std::size_t>(stride), rows_.count[cell], rowWeights, width, sums);
        } else {
            // A weight is at most 2^12: 16-bit factors let the compiler use its widening multiplies.
            const auto firstWeight = static_cast<std::uint16_t>(rowWeights[0]);
            for (int x = 0; x < width; ++x) sums[x] = static_cast<std::uint32_t>(std::uint16_t{sourceRow[x]} * firstWeight);
            for (int k = 1; k < rows_.count[cell]; ++k) {
                const std::uint8_t* more = sourceRow + static_cast<std::size_t>(k) * static_cast<std::size_t>(stride);
                const auto weight = static_cast<std::uint16_t>(rowWeights[k]);
                for (int x = 0; x < width; ++x) sums[x] += static_cast<std::uint32_t>(std::uint16_t{more[x]} * weight);
            }
        }
        if (wide_ && !columns_.blockOffsets.empty()) {
            columnsWide(sums, columns_.first.data(), columns_.blockOffsets.data(), columns_.tapWeights.data(),
                        columns_.weights.data(), targetWidth, columnTaps, out);
        } else {
            columns(sums, columns_.first.data(), columns_.weights.data(), targetWidth, columnTaps, out);
        }
    }
}

}  // namespace tessaray
