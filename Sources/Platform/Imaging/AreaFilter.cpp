#include "Platform/Imaging/AreaFilter.h"

#include <immintrin.h>

#include <algorithm>

namespace tessaray {
namespace {

// Each axis's weights sum to 2^12. A row's sums (below 2^20) are kept to 15 bits, rounded: they
// fit the signed 16-bit factors of a multiply-add, and a cell's total stays below 2^28. A
// uniform plane keeps its value exactly.
constexpr int weightBits = 12;
constexpr std::uint32_t weightOne = 1u << weightBits;
constexpr int rowShift = 5;
constexpr int columnShift = 2 * weightBits - rowShift;

// The vector columns take blocks of 8 cells, each half-block's taps from the 8 sums after its
// first cell's first pixel.
constexpr int block = 8;
constexpr int halfBlock = block / 2;
constexpr int window = 8;

}  // namespace

AreaFilter::AreaFilter(std::optional<VectorPath> path)
    : path_(path ? std::optional(VectorPathValues::runnable(*path)) : std::nullopt) {}

VectorPath AreaFilter::columnPath() const { return columns_.blocks ? VectorPath::avx2 : VectorPath::plain; }

void AreaFilter::Axis::prepare(int sourceSize, int targetSize, bool vectorBlocks) {
    vectorBlocks = vectorBlocks && targetSize >= block;
    if (from == sourceSize && to == targetSize && wantsBlocks == vectorBlocks) return;
    from = sourceSize;
    to = targetSize;
    wantsBlocks = vectorBlocks;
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
    blocks = false;
    oneLoad = false;
    pairShuffles.clear();
    pairWeights.clear();
    if (!vectorBlocks) return;
    // Every pair's taps from the half-block's 8 sums, one load a block, where they all fit (the
    // streams' 1.3×); else each pair's from its own 8, from 2 · pair on.
    for (const bool single : {true, false}) {
        if (placeTaps(single)) {
            blocks = true;
            oneLoad = single;
            return;
        }
    }
}

bool AreaFilter::Axis::placeTaps(bool single) {
    const int blockCount = to / block;
    pairShuffles.assign(static_cast<std::size_t>(blockCount) * static_cast<std::size_t>(pairs()) * 32, 0x80);
    pairWeights.assign(static_cast<std::size_t>(blockCount) * static_cast<std::size_t>(pairs()) * block, 0);
    for (int cell = 0; cell < blockCount * block; ++cell) {
        const int lane = cell % block / halfBlock;
        const int laneFirst = first[static_cast<std::size_t>(cell / halfBlock * halfBlock)];
        const int cellCount = count[static_cast<std::size_t>(cell)];
        for (int pair = 0; pair < pairs(); ++pair) {
            const std::size_t at = static_cast<std::size_t>(cell / block) * static_cast<std::size_t>(pairs()) + static_cast<std::size_t>(pair);
            std::uint32_t both = 0;
            for (int half = 0; half < 2; ++half) {
                const int tap = 2 * pair + half;
                if (tap >= cellCount) continue;
                // The tap's sum, counted from the place in the half-block's window its load starts.
                const int place = first[static_cast<std::size_t>(cell)] - laneFirst + half + (single ? 2 * pair : 0);
                if (place >= window) {
                    pairShuffles.clear();
                    pairWeights.clear();
                    return false;
                }
                const std::size_t byte = at * 32 + static_cast<std::size_t>(lane * 16 + cell % halfBlock * 4 + half * 2);
                pairShuffles[byte] = static_cast<std::uint8_t>(2 * place);
                pairShuffles[byte + 1] = static_cast<std::uint8_t>(2 * place + 1);
                both |= weights[static_cast<std::size_t>(cell) * static_cast<std::size_t>(taps) + static_cast<std::size_t>(tap)] << (16 * half);
            }
            pairWeights[at * block + static_cast<std::size_t>(cell % block)] = both;
        }
    }
    return true;
}

namespace {

// One output row from the row pass's sums: a fixed number of taps per cell (the weights past a
// cell's own pixels are zero), so the inner loop has no branch and unrolls.
template <int Taps>
void columnsOf(const std::uint16_t* sums, const int* first, const std::uint32_t* weights, int targetWidth, int taps,
               std::uint8_t* out) {
    const int count = Taps > 0 ? Taps : taps;
    for (int x = 0; x < targetWidth; ++x) {
        const std::uint16_t* in = sums + first[x];
        const std::uint32_t* w = weights + static_cast<std::size_t>(x) * static_cast<std::size_t>(count);
        std::uint32_t total = std::uint32_t{1} << (columnShift - 1);
        for (int k = 0; k < count; ++k) total += in[k] * w[k];
        out[x] = static_cast<std::uint8_t>(total >> columnShift);
    }
}

// The pixels from `x` on that a vector pass leaves, as the plain loops make them.
void rowsTail(const std::uint8_t* sourceRow, std::size_t stride, int count, const std::uint32_t* weights, int width,
              int x, std::uint16_t* sums) {
    for (; x < width; ++x) {
        std::uint32_t total = std::uint32_t{1} << (rowShift - 1);
        for (int k = 0; k < count; ++k) total += std::uint32_t{sourceRow[static_cast<std::size_t>(k) * stride + x]} * weights[k];
        sums[x] = static_cast<std::uint16_t>(total >> rowShift);
    }
}

// A weight is at most 2^12: 16-bit factors let the compiler use its widening multiplies, a span
// of the row at a time, the first tap's products starting the totals and the last's ending them.
void rowsPlain(const std::uint8_t* sourceRow, std::size_t stride, int count, const std::uint32_t* weights, int width,
               std::uint16_t* sums) {
    constexpr int span = 512;
    std::uint32_t totals[span];
    const auto product = [&](int k, int x) {
        return static_cast<std::uint32_t>(std::uint16_t{sourceRow[static_cast<std::size_t>(k) * stride + static_cast<std::size_t>(x)]} *
                                          static_cast<std::uint16_t>(weights[k]));
    };
    constexpr std::uint32_t half = std::uint32_t{1} << (rowShift - 1);
    for (int start = 0; start < width; start += span) {
        const int end = std::min(width, start + span);
        if (count == 1) {
            for (int x = start; x < end; ++x) sums[x] = static_cast<std::uint16_t>((half + product(0, x)) >> rowShift);
            continue;
        }
        for (int x = start; x < end; ++x) totals[x - start] = half + product(0, x);
        for (int k = 1; k + 1 < count; ++k)
            for (int x = start; x < end; ++x) totals[x - start] += product(k, x);
        for (int x = start; x < end; ++x)
            sums[x] = static_cast<std::uint16_t>((totals[x - start] + product(count - 1, x)) >> rowShift);
    }
}

void columnsTail(const std::uint16_t* sums, const int* first, const std::uint32_t* weights, int targetWidth, int taps,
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
                                                 const std::uint32_t* weights, int width, std::uint16_t* sums) {
    constexpr int step = 16;
    int x = 0;
    for (; x + step <= width; x += step) {
        __m512i total = _mm512_set1_epi32(1 << (rowShift - 1));
        for (int k = 0; k < count; ++k) {
            const auto* bytes = reinterpret_cast<const __m128i*>(sourceRow + static_cast<std::size_t>(k) * stride + x);
            total = _mm512_add_epi32(total, _mm512_mullo_epi32(_mm512_cvtepu8_epi32(_mm_loadu_si128(bytes)),
                                                               _mm512_set1_epi32(static_cast<int>(weights[k]))));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x), _mm512_cvtepi32_epi16(_mm512_srli_epi32(total, rowShift)));
    }
    rowsTail(sourceRow, stride, count, weights, width, x, sums);
}

#pragma GCC diagnostic pop

// The rows two at a time: their bytes interleaved and widened to 16 bits meet the two weights in
// one multiply-add, 16 pixels a step (signed 16-bit factors: a weight is at most 2^12, and two
// products stay below 2^21).
__attribute__((target("avx2"))) void rowsAvx2(const std::uint8_t* sourceRow, std::size_t stride, int count,
                                              const std::uint32_t* weights, int width, std::uint16_t* sums) {
    constexpr int step = 16;
    const __m128i zero = _mm_setzero_si128();
    const __m256i half = _mm256_set1_epi32(1 << (rowShift - 1));
    int x = 0;
    for (; x + step <= width; x += step) {
        __m256i low = half;
        __m256i high = half;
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
        // The pack takes four of each per 128-bit lane; the permute puts the 16 back in order.
        const __m256i packed = _mm256_packus_epi32(_mm256_srli_epi32(low, rowShift), _mm256_srli_epi32(high, rowShift));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    rowsTail(sourceRow, stride, count, weights, width, x, sums);
}

// Up to 4 rows of bytes, 32 pixels a step, in 16 bits throughout: each weight w is split into
// 64·h + l (h at most 64, l at most 63), so that the rows' bytes, interleaved in pairs, meet the
// split weights as signed bytes in one byte multiply-add each (a pair's products stay below 2^15).
// Then (16 + Σ·w) >> 5 = 2·Σh·pixel + ((16 + Σl·pixel) >> 5) exactly, the plain loops' sum: Σh
// is at most 255 · 64 and Σl, of at most 4 rows, 4 · 255 · 63 + 16, within 16 unsigned bits.
// A third of the shuffles of the widening multiply-adds, and twice the pixels per step.
constexpr int byteRowsMost = 4;

__attribute__((target("avx2"))) void rowsAvx2Bytes(const std::uint8_t* sourceRow, std::size_t stride, int count,
                                                   const std::uint32_t* weights, int width, std::uint16_t* sums) {
    constexpr int step = 32;
    constexpr int split = 6;
    const int pairs = (count + 1) / 2;
    __m256i high[byteRowsMost / 2];
    __m256i low[byteRowsMost / 2];
    for (int pair = 0; pair < pairs; ++pair) {
        const std::uint32_t first = weights[2 * pair];
        const std::uint32_t second = 2 * pair + 1 < count ? weights[2 * pair + 1] : 0;
        const auto bytes = [](std::uint32_t a, std::uint32_t b) { return static_cast<short>(a | (b << 8)); };
        high[pair] = _mm256_set1_epi16(bytes(first >> split, second >> split));
        low[pair] = _mm256_set1_epi16(bytes(first & ((1u << split) - 1), second & ((1u << split) - 1)));
    }
    const __m256i zero = _mm256_setzero_si256();
    const __m256i half = _mm256_set1_epi16(1 << (rowShift - 1));
    int x = 0;
    for (; x + step <= width; x += step) {
        // Pixels 0–7 and 16–23 (the unpack works within each 128-bit lane), then 8–15 and 24–31.
        __m256i highLow = zero, lowLow = zero, highHigh = zero, lowHigh = zero;
        for (int pair = 0; pair < pairs; ++pair) {
            const std::uint8_t* row = sourceRow + static_cast<std::size_t>(2 * pair) * stride + static_cast<std::size_t>(x);
            const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
            const __m256i second =
                2 * pair + 1 < count ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + stride)) : zero;
            const __m256i lower = _mm256_unpacklo_epi8(first, second);
            const __m256i upper = _mm256_unpackhi_epi8(first, second);
            highLow = _mm256_add_epi16(highLow, _mm256_maddubs_epi16(lower, high[pair]));
            lowLow = _mm256_add_epi16(lowLow, _mm256_maddubs_epi16(lower, low[pair]));
            highHigh = _mm256_add_epi16(highHigh, _mm256_maddubs_epi16(upper, high[pair]));
            lowHigh = _mm256_add_epi16(lowHigh, _mm256_maddubs_epi16(upper, low[pair]));
        }
        const __m256i lower = _mm256_add_epi16(_mm256_slli_epi16(highLow, split - rowShift),
                                               _mm256_srli_epi16(_mm256_add_epi16(lowLow, half), rowShift));
        const __m256i upper = _mm256_add_epi16(_mm256_slli_epi16(highHigh, split - rowShift),
                                               _mm256_srli_epi16(_mm256_add_epi16(lowHigh, half), rowShift));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x), _mm256_permute2x128_si256(lower, upper, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x + 16), _mm256_permute2x128_si256(lower, upper, 0x31));
    }
    rowsTail(sourceRow, stride, count, weights, width, x, sums);
}

// Blocks of 8 cells, two taps a step: each half-block's 8 sums go into one 128-bit lane, a byte
// shuffle lays each cell's two sums side by side (zero past its own pixels), and one multiply-add
// meets them with the cell's two weights.
// A fixed number of pairs (the streams' 1.3× reduction has two) lets the pairs' loop unroll;
// `OneLoad`: every pair's taps in the one load of the half-blocks' first 8 sums.
template <int Pairs, bool OneLoad>
__attribute__((target("avx2"))) void columnsAvx2(const std::uint16_t* sums, const int* first,
                                                 const std::uint8_t* shuffles, const std::uint32_t* pairWeights,
                                                 const std::uint32_t* weights, int targetWidth, int taps,
                                                 std::uint8_t* out) {
    const int pairs = Pairs > 0 ? Pairs : (taps + 1) / 2;
    const __m256i half = _mm256_set1_epi32(1 << (columnShift - 1));
    // The low byte of each total, four to a 128-bit lane, then the two lanes' four side by side.
    const __m256i lowBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                              0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
    int x = 0;
    for (; x + block <= targetWidth; x += block) {
        const std::uint16_t* lowHalf = sums + first[x];
        const std::uint16_t* highHalf = sums + first[x + halfBlock];
        const std::size_t at = static_cast<std::size_t>(x / block) * static_cast<std::size_t>(pairs);
        __m256i total = half;
        const __m256i once = OneLoad ? _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(highHalf),
                                                           reinterpret_cast<const __m128i*>(lowHalf))
                                     : _mm256_setzero_si256();
        for (int pair = 0; pair < pairs; ++pair) {
            const __m256i in = OneLoad ? once
                                       : _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(highHalf + 2 * pair),
                                                             reinterpret_cast<const __m128i*>(lowHalf + 2 * pair));
            const std::size_t step = at + static_cast<std::size_t>(pair);
            const __m256i picked =
                _mm256_shuffle_epi8(in, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shuffles + step * 32)));
            total = _mm256_add_epi32(total, _mm256_madd_epi16(picked, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                                                          pairWeights + step * block))));
        }
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_srli_epi32(total, columnShift), lowBytes), lanes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm256_castsi256_si128(bytes));
    }
    columnsTail(sums, first, weights, targetWidth, taps, x, out);
}

}  // namespace

void AreaFilter::scale(const std::uint8_t* source, int stride, int width, int height, std::uint8_t* target,
                       int targetStride, int targetWidth, int targetHeight) {
    scaleRows(source, stride, width, height, target, targetStride, targetWidth, targetHeight, 0, targetHeight);
}

void AreaFilter::scaleRows(const std::uint8_t* source, int stride, int width, int height, std::uint8_t* target,
                           int targetStride, int targetWidth, int targetHeight, int firstRow, int endRow,
                           int sourceFirstRow) {
    const VectorPath path = path_.value_or(VectorPathValues::chosen());
    columns_.prepare(width, targetWidth, path != VectorPath::plain);
    rows_.prepare(height, targetHeight, false);
    const int columnTaps = columns_.taps;
    // The last cells read up to `taps` sums from their first pixel, the vector columns a window
    // from a tap pair's first; the sums past the row stay 0.
    row_.assign(static_cast<std::size_t>(width + columnTaps + window), 0);
    std::uint16_t* const sums = row_.data();
    const auto rows = [&] {
        switch (path) {
            case VectorPath::avx512: return &rowsAvx512;
            case VectorPath::avx2: return &rowsAvx2;
            case VectorPath::plain: break;
        }
        return &rowsPlain;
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
    const auto vectorColumns = [&] {
        switch (columns_.pairs()) {
            case 1: return &columnsAvx2<1, false>;
            case 2: return columns_.oneLoad ? &columnsAvx2<2, true> : &columnsAvx2<2, false>;
            default: return columns_.oneLoad ? &columnsAvx2<0, true> : &columnsAvx2<0, false>;
        }
    }();
    for (int y = firstRow; y < endRow; ++y) {
        const std::size_t cell = static_cast<std::size_t>(y);
        const std::uint32_t* rowWeights = rows_.weights.data() + cell * static_cast<std::size_t>(rows_.taps);
        const std::uint8_t* sourceRow =
            source + static_cast<std::size_t>(rows_.first[cell] - sourceFirstRow) * static_cast<std::size_t>(stride);
        std::uint8_t* out = target + static_cast<std::size_t>(y - firstRow) * static_cast<std::size_t>(targetStride);
        const int count = rows_.count[cell];
        const auto cellRows = rows == &rowsAvx2 && count <= byteRowsMost ? &rowsAvx2Bytes : rows;
        cellRows(sourceRow, static_cast<std::size_t>(stride), count, rowWeights, width, sums);
        if (columns_.blocks) {
            vectorColumns(sums, columns_.first.data(), columns_.pairShuffles.data(), columns_.pairWeights.data(),
                        columns_.weights.data(), targetWidth, columnTaps, out);
        } else {
            plainColumns(sums, columns_.first.data(), columns_.weights.data(), targetWidth, columnTaps, out);
        }
    }
}

}  // namespace tessaray
