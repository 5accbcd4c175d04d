#include "Platform/Imaging/AreaFilter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tessaray {
namespace {

// The wide passes are the plain loops' arithmetic: the same bytes at every reduction, at sizes
// that are not whole blocks, on padded rows, and where a block reaches too far for them (the
// columns then fall back to the plain loop).
TEST(AreaFilter, TheWidePassesGiveThePlainLoopsBytes) {
    if (!__builtin_cpu_supports("avx512f")) GTEST_SKIP() << "this processor has no AVX-512: both are the plain loops";
    struct Case {
        int width, height, targetWidth, targetHeight, padding;
    };
    const Case cases[] = {
        {1170, 2532, 900, 1948, 0},  // the streams' JPEG
        {585, 1266, 450, 974, 3},    // its chroma, on padded rows
        {1170, 2532, 720, 1558, 0},  // screen.jpg's default
        {1170, 2532, 390, 844, 0},   // a third: the columns reach too far for a block
        {1170, 2532, 100, 216, 0},
        {37, 19, 31, 17, 5},
        {17, 3, 16, 2, 0},  // one block exactly
        {15, 15, 15, 15, 1},  // less than a block, unscaled
        {2000, 30, 1100, 29, 0},
        {64, 64, 33, 33, 7},
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " to " + std::to_string(c.targetWidth) +
                     "x" + std::to_string(c.targetHeight));
        const int stride = c.width + c.padding;
        std::vector<std::uint8_t> source(static_cast<std::size_t>(stride) * static_cast<std::size_t>(c.height));
        for (auto& byte : source) byte = static_cast<std::uint8_t>(random());
        const int targetStride = c.targetWidth + c.padding;
        const std::size_t targetBytes = static_cast<std::size_t>(targetStride) * static_cast<std::size_t>(c.targetHeight);
        std::vector<std::uint8_t> plain(targetBytes, 0xA5);
        std::vector<std::uint8_t> wide(targetBytes, 0xA5);
        AreaFilter(AreaFilter::Vectors::none)
            .scale(source.data(), stride, c.width, c.height, plain.data(), targetStride, c.targetWidth, c.targetHeight);
        AreaFilter widest;
        // Twice: the second scale reuses the weights made for the first.
        for (int pass = 0; pass < 2; ++pass) {
            widest.scale(source.data(), stride, c.width, c.height, wide.data(), targetStride, c.targetWidth, c.targetHeight);
            EXPECT_EQ(wide, plain) << "pass " << pass;
        }
    }
}

}  // namespace
}  // namespace tessaray
