#include "Platform/Imaging/AreaFilter.h"

#include <immintrin.h>

#include <algorithm>

namespace tessaray {
namespace {

// Each axis's weights sum to 2^12: a row's sums stay under 2^20, and a cell's total under 2^32.
constexpr int weightBits = 12;
constexpr std::uint32_t weightOne = 1u << weightBits;

// The wide columns take a block of cells at a time, from the 2 · block source pixels after the
// block's first: 16 cells with AVX-512, 8 with AVX2.
constexpr int avx512Block = 16;
constexpr int avx2Block = 8;

int blockCells(VectorPath path) {
    switch (path) {
        case VectorPath::avx512: return avx512Block;
        case VectorPath::avx2: return avx2Block;
        case VectorPath::plain: return 0;
    }
    return 0;
}

}  // namespace

AreaFilter::AreaFilter(VectorPath path) : path_(VectorPathValues::runnable(path)) {}

void AreaFilter::Axis::prepare(int sourceSize, int targetSize, int blockCells) {
    if (from == sourceSize && to == targetSize && block == blockCells) return;
    from = sourceSize;
    to = targetSize;
    block = blockCells;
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
    tapWeights.clear();
    blockOffsets.clear();
    if (block == 0) return;
    tapWeights.assign(static_cast<std::size_t>(targetSize) * static_cast<std::size_t>(taps), 0);
    blockOffsets.assign(tapWeights.size(), 0);
    for (int cell = 0; cell < targetSize; ++cell) {
        const int blockFirst = first[static_cast<std::size_t>(cell / block * block)];
        for (int k = 0; k < taps; ++k) {
            const std::size_t at = static_cast<std::size_t>(k) * static_cast<std::size_t>(targetSize) + static_cast<std::size_t>(cell);
            tapWeights[at] = weights[static_cast<std::size_t>(cell) * static_cast<std::size_t>(taps) + static_cast<std::size_t>(k)];
            const int offset = first[static_cast<std::size_t>(cell)] - blockFirst + k;
            if (offset >= 2 * block) {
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

// A weight is at most 2^12: 16-bit factors let the compiler use its widening multiplies, a row at
// a time over the whole width.
void rowsPlain(const std::uint8_t* sourceRow, std::size_t stride, int count, const std::uint32_t* weights, int width,
               std::uint32_t* sums) {
    const auto firstWeight = static_cast<std::uint16_t>(weights[0]);
    for (int x = 0; x < width; ++x) sums[x] = static_cast<std::uint32_t>(std::uint16_t{sourceRow[x]} * firstWeight);
    for (int k = 1; k < count; ++k) {
        const std::uint8_t* more = sourceRow + static_cast<std::size_t>(k) * stride;
        const auto weight = static_cast<std::uint16_t>(weights[k]);
        for (int x = 0; x < width; ++x) sums[x] += static_cast<std::uint32_t>(std::uint16_t{more[x]} * weight);
    }
}

// The pixels from `x` on that a vector pass leaves, as the plain loops make them.
void rowsTail(const std::uint8_t* sourceRow, std::size_t stride, int count, const std::uint32_t* weights, int width,
              int x, std::uint32_t* sums) {
    for (; x < width; ++x) {
        std::uint32_t total = 0;
        for (int k = 0; k < count; ++k) total += std::uint32_t{sourceRow[static_cast<std::size_t>(k) * stride + x]} * weights[k];
        sums[x] = total;
    }
}

void columnsTail(const std::uint32_t* sums, const int* first, const std::uint32_t* weights, int targetWidth, int taps,
                 int x, std::uint8_t* out) {
    if (x < targetWidth)
        columnsOf<0>(sums, first + x, weights + static_cast<std::size_t>(x) * static_cast<std::size_t>(taps), targetWidth - x,
                     taps, out + x);
}

// GCC 12's AVX-512 intrinsics start their results from a deliberately undefined value, which its
// own flow analysis then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The plain loops' arithmetic, 16 pixels at a time.
__attribute__((target("avx512f"))) void rowsAvx512(const std::uint8_t* sourceRow, std::size_t stride, int count,
                                                 const std::uint32_t* weights, int width, std::uint32_t* sums) {
    int x = 0;
    for (; x + avx512Block <= width; x += avx512Block) {
        __m512i total = _mm512_setzero_si512();
        for (int k = 0; k < count; ++k) {
            const auto* bytes = reinterpret_cast<const __m128i*>(sourceRow + static_cast<std::size_t>(k) * stride + x);
            total = _mm512_add_epi32(total, _mm512_mullo_epi32(_mm512_cvtepu8_epi32(_mm_loadu_si128(bytes)),
                                                               _mm512_set1_epi32(static_cast<int>(weights[k]))));
        }
        _mm512_storeu_si512(sums + x, total);
    }
    rowsTail(sourceRow, stride, count, weights, width, x, sums);
}

// Each block's 32 sums are loaded once; every cell's taps are picked from them by offset. The
// sums past the row are zero and read with zero weights, as in the plain loop.
__attribute__((target("avx512f"))) void columnsAvx512(const std::uint32_t* sums, const int* first,
                                                    const std::int32_t* offsets, const std::uint32_t* tapWeights,
                                                    const std::uint32_t* weights, int targetWidth, int taps,
                                                    std::uint8_t* out) {
    const __m512i half = _mm512_set1_epi32(1 << (2 * weightBits - 1));
    int x = 0;
    for (; x + avx512Block <= targetWidth; x += avx512Block) {
        const std::uint32_t* from = sums + first[x];
        const __m512i low = _mm512_loadu_si512(from);
        const __m512i high = _mm512_loadu_si512(from + avx512Block);
        __m512i total = half;
        for (int k = 0; k < taps; ++k) {
            const std::size_t at = static_cast<std::size_t>(k) * static_cast<std::size_t>(targetWidth) + static_cast<std::size_t>(x);
            const __m512i in = _mm512_permutex2var_epi32(low, _mm512_loadu_si512(offsets + at), high);
            total = _mm512_add_epi32(total, _mm512_mullo_epi32(in, _mm512_loadu_si512(tapWeights + at)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm512_cvtepi32_epi8(_mm512_srli_epi32(total, 2 * weightBits)));
    }
    columnsTail(sums, first, weights, targetWidth, taps, x, out);
}

// The rows two at a time: their bytes interleaved and widened to 16 bits meet the two weights in
// one multiply-add, 16 pixels a step (signed 16-bit factors: a weight is at most 2^12, and two
// products stay below 2^21).
__attribute__((target("avx2"))) void rowsAvx2(const std::uint8_t* sourceRow, std::size_t stride, int count,
                                              const std::uint32_t* weights, int width, std::uint32_t* sums) {
    constexpr int step = 16;
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + step <= width; x += step) {
        __m256i low = _mm256_setzero_si256();
        __m256i high = _mm256_setzero_si256();
        for (int k = 0; k < count; k += 2) {
            const auto* bytes = reinterpret_cast<const __m128i*>(sourceRow + static_cast<std::size_t>(k) * stride + x);
            const __m128i first = _mm_loadu_si128(bytes);
            const bool pair = k + 1 < count;
            const __m128i second = pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                              reinterpret_cast<const std::uint8_t*>(bytes) + stride))
                                        : zero;
            const std::uint32_t both = weights[k] | (pair ? weights[k + 1] << 16 : 0u);
            const __m256i factors = _mm256_set1_epi32(static_cast<int>(both));
            low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(first, second)), factors));
            high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(first, second)), factors));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x), low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x + 8), high);
    }
    rowsTail(sourceRow, stride, count, weights, width, x, sums);
}

// Each block's 16 sums are two registers; a cell's tap is picked from each by its offset's low
// three bits, and from the second where the offset is 8 or more.
__attribute__((target("avx2"))) void columnsAvx2(const std::uint32_t* sums, const int* first,
                                                 const std::int32_t* offsets, const std::uint32_t* tapWeights,
                                                 const std::uint32_t* weights, int targetWidth, int taps,
                                                 std::uint8_t* out) {
    const __m256i half = _mm256_set1_epi32(1 << (2 * weightBits - 1));
    const __m256i seven = _mm256_set1_epi32(avx2Block - 1);
    // The low byte of each total, four to a 128-bit lane, then the two lanes' four side by side.
    const __m256i lowBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                              0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
    int x = 0;
    for (; x + avx2Block <= targetWidth; x += avx2Block) {
        const std::uint32_t* from = sums + first[x];
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + avx2Block));
        __m256i total = half;
        for (int k = 0; k < taps; ++k) {
            const std::size_t at = static_cast<std::size_t>(k) * static_cast<std::size_t>(targetWidth) + static_cast<std::size_t>(x);
            const __m256i offset = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + at));
            const __m256i in = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(low, offset),
                                                  _mm256_permutevar8x32_epi32(high, offset),
                                                  _mm256_cmpgt_epi32(offset, seven));
            total = _mm256_add_epi32(total, _mm256_mullo_epi32(in, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tapWeights + at))));
        }
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_srli_epi32(total, 2 * weightBits), lowBytes), lanes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm256_castsi256_si128(bytes));
    }
    columnsTail(sums, first, weights, targetWidth, taps, x, out);
}

#pragma GCC diagnostic pop

}  // namespace

void AreaFilter::scale(const std::uint8_t* source, int stride, int width, int height, std::uint8_t* target,
                       int targetStride, int targetWidth, int targetHeight) {
    scaleRows(source, stride, width, height, target, targetStride, targetWidth, targetHeight, 0, targetHeight);
}

void AreaFilter::scaleRows(const std::uint8_t* source, int stride, int width, int height, std::uint8_t* target,
                           int targetStride, int targetWidth, int targetHeight, int firstRow, int endRow) {
    columns_.prepare(width, targetWidth, blockCells(path_));
    rows_.prepare(height, targetHeight, 0);
    const int columnTaps = columns_.taps;
    // The last cells read up to `taps` sums from their first pixel, the vector columns a block's
    // 2 · block; the sums past the row stay 0.
    row_.assign(static_cast<std::size_t>(width + columnTaps + 2 * avx512Block), 0);
    std::uint32_t* const sums = row_.data();
    const auto rows = [&] {
        switch (path_) {
            case VectorPath::avx512: return &rowsAvx512;
            case VectorPath::avx2: return &rowsAvx2;
            case VectorPath::plain: break;
        }
        return &rowsPlain;
    }();
    const bool blocks = !columns_.blockOffsets.empty();
    const auto columns = [&]() -> decltype(&columnsAvx512) {
        if (blocks && path_ == VectorPath::avx512) return &columnsAvx512;
        if (blocks && path_ == VectorPath::avx2) return &columnsAvx2;
        return nullptr;
    }();
    const auto plainColumns = [&] {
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
        rows(sourceRow, static_cast<std::size_t>(stride), rows_.count[cell], rowWeights, width, sums);
        if (columns) {
            columns(sums, columns_.first.data(), columns_.blockOffsets.data(), columns_.tapWeights.data(),
                    columns_.weights.data(), targetWidth, columnTaps, out);
        } else {
            plainColumns(sums, columns_.first.data(), columns_.weights.data(), targetWidth, columnTaps, out);
        }
    }
}

}  // namespace tessaray
