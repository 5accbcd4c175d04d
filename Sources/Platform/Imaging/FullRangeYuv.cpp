#include "Platform/Imaging/FullRangeYuv.h"

#include <immintrin.h>

namespace tessaray::FullRangeYuv {
namespace {

// A rounded half, as a byte average instruction takes it.
int average(int a, int b) { return (a + b + 1) >> 1; }

std::uint8_t luma(const std::uint8_t* pixel) {
    return static_cast<std::uint8_t>((29 * pixel[0] + 150 * pixel[1] + 77 * pixel[2] + 128) >> 8);
}

// Samples from `x` (a pixel column, even) to the end of the row pair: what the vector steps leave.
// `bottomY` is null when the pair is the picture's last row alone.
void pairPlain(const std::uint8_t* top, const std::uint8_t* bottom, int width, int x, std::uint8_t* topY,
               std::uint8_t* bottomY, std::uint8_t* cb, std::uint8_t* cr) {
    for (int column = x; column < width; ++column) {
        topY[column] = luma(top + 4 * column);
        if (bottomY) bottomY[column] = luma(bottom + 4 * column);
    }
    for (; x < width; x += 2) {
        const int right = x + 1 < width ? x + 1 : x;
        int colour[3];
        for (int c = 0; c < 3; ++c) {
            colour[c] = average(average(top[4 * x + c], bottom[4 * x + c]), average(top[4 * right + c], bottom[4 * right + c]));
        }
        const int b = colour[0], g = colour[1], r = colour[2];
        cb[x / 2] = static_cast<std::uint8_t>((127 * b - 84 * g - 43 * r + 0x8080) >> 8);
        cr[x / 2] = static_cast<std::uint8_t>((127 * r - 107 * g - 20 * b + 0x8080) >> 8);
    }
}

// Eight pixels averaged from 16 already averaged down: the even ones with the odd ones, in order.
__attribute__((target("avx2"))) __m256i across(__m256i first, __m256i second) {
    const __m256 a = _mm256_castsi256_ps(first);
    const __m256 b = _mm256_castsi256_ps(second);
    const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88));
    const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD));
    return _mm256_permute4x64_epi64(_mm256_avg_epu8(even, odd), 0xD8);
}

// Sixteen samples of 16 pixels' colours by `factors` (one byte each for B, G, R and the fourth):
// one multiply-add per pair of bytes (no pair saturates: each stays within ±32385), the pairs
// added, the offset added in 16 bits; stored as bytes, in order.
__attribute__((target("avx2"))) void samples(__m256i low, __m256i high, __m256i factors, std::uint8_t* out) {
    const __m256i sums = _mm256_hadd_epi16(_mm256_maddubs_epi16(low, factors), _mm256_maddubs_epi16(high, factors));
    const __m256i shifted = _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(static_cast<short>(0x8080))), 8);
    const __m256i ordered = _mm256_permute4x64_epi64(shifted, 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_packus_epi16(_mm256_castsi256_si128(ordered), _mm256_extracti128_si256(ordered, 1)));
}

// 32 luma bytes from 32 pixels, as libyuv's J400 rows make them: the bytes less 128 (signed) meet
// the factors in a byte multiply-add, the pairs are added, and 0x8080 puts back the 128 · 256 taken
// and rounds: (29 B + 150 G + 77 R + 128) >> 8, in order.
__attribute__((target("avx2"))) void lumaRow(const __m256i (&pixels)[4], std::uint8_t* out) {
    const __m256i factors = _mm256_set1_epi32(0x004D961D);  // 29, 150, 77, 0
    const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
    __m256i products[4];
    for (int i = 0; i < 4; ++i) products[i] = _mm256_maddubs_epi16(factors, _mm256_sub_epi8(pixels[i], bias));
    const __m256i round = _mm256_set1_epi16(static_cast<short>(0x8080));
    const __m256i first = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(products[0], products[1]), round), 8);
    const __m256i second = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(products[2], products[3]), round), 8);
    // The hadds and the pack work within 128-bit lanes: 4-byte groups 0, 2, 4, 6, 1, 3, 5, 7.
    const __m256i packed = _mm256_packus_epi16(first, second);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// 16 samples a step from 32 pixels of each row, averaged down, then across, and the 32 luma bytes
// of each row from the same loads.
__attribute__((target("avx2"))) void pairAvx2(const std::uint8_t* top, const std::uint8_t* bottom, int width,
                                              std::uint8_t* topY, std::uint8_t* bottomY, std::uint8_t* cb,
                                              std::uint8_t* cr) {
    const __m256i cbFactors = _mm256_set1_epi32(static_cast<int>(0x00D5AC7Fu));  // 127, -84, -43, 0
    const __m256i crFactors = _mm256_set1_epi32(static_cast<int>(0x007F95ECu));  // -20, -107, 127, 0
    const int even = width & ~1;
    int x = 0;
    for (; x < even; x += 32) {
        // The last step ends at the last pair of columns, taking again some samples of the step
        // before it (the same bytes) instead of leaving them to the plain loop.
        if (x + 32 > even) {
            if (even < 32) break;
            x = even - 32;
        }
        __m256i upper[4];
        __m256i lower[4];
        __m256i down[4];
        for (int i = 0; i < 4; ++i) {
            const std::size_t at = 4 * static_cast<std::size_t>(x + 8 * i);
            upper[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + at));
            lower[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + at));
            down[i] = _mm256_avg_epu8(upper[i], lower[i]);
        }
        lumaRow(upper, topY + x);
        if (bottomY) lumaRow(lower, bottomY + x);
        const __m256i low = across(down[0], down[1]);
        const __m256i high = across(down[2], down[3]);
        samples(low, high, cbFactors, cb + x / 2);
        samples(low, high, crFactors, cr + x / 2);
    }
    pairPlain(top, bottom, width, x, topY, bottomY, cb, cr);
}

}  // namespace

void convert(const ImagePlane& source, std::uint8_t* y, int yStride, std::uint8_t* cb, int cbStride, std::uint8_t* cr,
             int crStride) {
    for (int row = 0; row < source.height; row += 2) {
        const std::uint8_t* top = source.data + static_cast<std::size_t>(row) * source.bytesPerRow;
        const bool pair = row + 1 < source.height;
        const std::uint8_t* bottom = pair ? top + source.bytesPerRow : top;
        std::uint8_t* topY = y + static_cast<std::size_t>(row) * static_cast<std::size_t>(yStride);
        std::uint8_t* bottomY = pair ? topY + yStride : nullptr;
        std::uint8_t* cbRow = cb + static_cast<std::size_t>(row / 2) * static_cast<std::size_t>(cbStride);
        std::uint8_t* crRow = cr + static_cast<std::size_t>(row / 2) * static_cast<std::size_t>(crStride);
        pairAvx2(top, bottom, source.width, topY, bottomY, cbRow, crRow);
    }
}

}  // namespace tessaray::FullRangeYuv
