#include "Platform/Imaging/AreaFilter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tessaray {
namespace {

// Every vector path this processor has is the plain loops' arithmetic: the same bytes at every
// reduction, at sizes that are not whole blocks, on padded rows, with odd and even tap counts, and
// where a block reaches too far for it (the columns then fall back to the plain loop).
TEST(AreaFilter, EveryVectorPathGivesThePlainLoopsBytes) {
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
        {1170, 2532, 1100, 2400, 0},  // one or two taps a cell
        {1170, 2532, 560, 1210, 2},   // a block of 8 reaches about 16 pixels
        {40, 7, 39, 1, 0},           // seven rows into one
        {8, 2, 8, 2, 0},              // unscaled, one block of 8 exactly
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
        AreaFilter(VectorPath::plain)
            .scale(source.data(), stride, c.width, c.height, plain.data(), targetStride, c.targetWidth, c.targetHeight);
        for (const VectorPath path : VectorPathValues::processorPaths()) {
            if (path == VectorPath::plain) continue;
            SCOPED_TRACE(VectorPathValues::rawValue(path));
            std::vector<std::uint8_t> wide(targetBytes, 0xA5);
            AreaFilter filter(path);
            // Twice: the second scale reuses the weights made for the first.
            for (int pass = 0; pass < 2; ++pass) {
                filter.scale(source.data(), stride, c.width, c.height, wide.data(), targetStride, c.targetWidth,
                             c.targetHeight);
                EXPECT_EQ(wide, plain) << "pass " << pass;
            }
        }
    }
}

}  // namespace
}  // namespace tessaray
