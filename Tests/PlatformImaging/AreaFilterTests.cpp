#include "Platform/Imaging/AreaFilter.h"

#include <gtest/gtest.h>

#include "ExactArea.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <random>
#include <string>
#include <vector>

namespace tessaray {
namespace {

// Every vector path this processor has is the plain loops' arithmetic: the same bytes at every
// reduction, at sizes that are not whole blocks, on padded rows, with odd and even tap counts, up
// to the 2× reductions of the recording and the agent, which the vector columns take; past about
// 2× a cell's taps reach too far for them and the columns are the plain loop's.
TEST(AreaFilter, EveryVectorPathGivesThePlainLoopsBytes) {
    struct Case {
        int width, height, targetWidth, targetHeight, padding;
        bool vectorColumns;
    };
    const Case cases[] = {
        {1170, 2532, 900, 1948, 0, true},   // the streams' JPEG
        {585, 1266, 450, 974, 3, true},     // its chroma, on padded rows
        {1170, 2532, 720, 1558, 0, true},   // screen.jpg's default
        {1170, 2532, 606, 1312, 0, true},   // the recording's size for 2 cores
        {585, 1266, 303, 656, 1, true},     // its chroma
        {1170, 2532, 591, 1280, 0, true},   // the agent's picture
        {1179, 2556, 591, 1281, 2, true},   // odd sizes about 2×
        {1171, 2533, 607, 1313, 0, true},
        {1170, 2532, 585, 1266, 0, true},   // exactly 2×
        {1170, 2532, 390, 844, 0, false},   // a third
        {1170, 2532, 100, 216, 0, false},
        {37, 19, 31, 17, 5, true},
        {17, 3, 16, 2, 0, true},             // two blocks exactly
        {15, 15, 15, 15, 1, true},           // a block and a tail, unscaled
        {7, 5, 7, 3, 0, false},              // less than a block
        {2000, 30, 1100, 29, 0, true},
        {64, 64, 33, 33, 7, true},
        {1170, 2532, 1100, 2400, 0, true},  // one or two taps a cell
        {1170, 2532, 560, 1210, 2, false},  // just past 2×
        {40, 7, 39, 1, 0, true},             // seven rows into one
        {8, 2, 8, 2, 0, true},               // unscaled, one block of 8 exactly
        {9, 9, 17, 17, 0, true},             // enlarged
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
        AreaFilter plainFilter(VectorPath::plain);
        plainFilter.scale(source.data(), stride, c.width, c.height, plain.data(), targetStride, c.targetWidth,
                          c.targetHeight);
        EXPECT_EQ(plainFilter.columnPath(), VectorPath::plain);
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
                EXPECT_EQ(filter.columnPath(), c.vectorColumns ? VectorPath::avx2 : VectorPath::plain) << "pass " << pass;
            }
        }
    }
}

// The sums between the passes are rounded, so the filter is checked against the exact mean too:
// a uniform plane keeps its value, and a plane of random bytes misses the exact area average by
// less than one step everywhere, on every path.
TEST(AreaFilter, StaysWithinAStepOfTheExactAreaMean) {
    const int width = 131, height = 97, targetWidth = 67, targetHeight = 50;
    std::mt19937 random(11);
    std::vector<std::uint8_t> source(static_cast<std::size_t>(width) * height);
    for (auto& byte : source) byte = static_cast<std::uint8_t>(random());
    const auto columns = testing::exactAreaCells(targetWidth, width);
    const auto rows = testing::exactAreaCells(targetHeight, height);
    for (const VectorPath path : VectorPathValues::processorPaths()) {
        SCOPED_TRACE(VectorPathValues::rawValue(path));
        AreaFilter filter(path);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(targetWidth) * targetHeight);
        filter.scale(source.data(), width, width, height, out.data(), targetWidth, targetWidth, targetHeight);
        double worst = 0;
        for (int y = 0; y < targetHeight; ++y) {
            for (int x = 0; x < targetWidth; ++x) {
                double mean = 0;
                for (const auto& [sy, wy] : rows[static_cast<std::size_t>(y)])
                    for (const auto& [sx, wx] : columns[static_cast<std::size_t>(x)])
                        mean += wy * wx * source[static_cast<std::size_t>(sy) * width + static_cast<std::size_t>(sx)];
                worst = std::max(worst, std::abs(out[static_cast<std::size_t>(y) * targetWidth + static_cast<std::size_t>(x)] - mean));
            }
        }
        EXPECT_LT(worst, 1.0);
        // Also into cells of up to 4 rows, where the AVX2 rows' 16-bit sums come nearest their bound.
        std::vector<std::uint8_t> uniform(source.size());
        for (const int rowsTo : {targetHeight, 33}) {
            for (const int value : {0, 1, 128, 254, 255}) {
                std::fill(uniform.begin(), uniform.end(), static_cast<std::uint8_t>(value));
                filter.scale(uniform.data(), width, width, height, out.data(), targetWidth, targetWidth, rowsTo);
                EXPECT_TRUE(std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(targetWidth) * rowsTo,
                                        [&](std::uint8_t b) { return b == value; }))
                    << value << " into " << rowsTo << " rows";
            }
        }
    }
}

}  // namespace
}  // namespace tessaray
