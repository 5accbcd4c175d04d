/*
 * Checks grayThumbnail against grey values worked out by hand, so the comparisons are exact, with
 * no tolerance. GreyPlane turns small tables of numbers into padded four-byte pixels, and samples
 * flattens the one-byte result back into a list to compare. Averaging, luma weights and refusals
 * are tested apart, so a failure points at one of them.
 */
#include "Platform/Imaging/GrayThumbnail.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "Platform/Imaging/ImagingError.h"

namespace tessaray {
namespace {

// A one-row-per-entry grey plane (B = G = R = value), alpha 0, rows padded with junk.
struct GreyPlane {
    std::vector<std::uint8_t> bytes;
    // Points into bytes, so a copied GreyPlane would still refer to the memory of the one it was
    // copied from.
    ImagePlane plane;

    // Takes the width from the first row, so there must be at least one row and no later row may
    // be shorter.
    GreyPlane(const std::vector<std::vector<int>>& rows) {
        const int width = static_cast<int>(rows[0].size());
        const std::size_t stride = static_cast<std::size_t>(width) * 4 + 12;
        bytes.assign(stride * rows.size(), 0x77);
        for (std::size_t y = 0; y < rows.size(); ++y) {
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = bytes.data() + y * stride + static_cast<std::size_t>(x) * 4;
                p[0] = p[1] = p[2] = static_cast<std::uint8_t>(rows[y][x]);
                p[3] = 0;
            }
        }
        plane = ImagePlane{bytes.data(), width, static_cast<int>(rows.size()), stride, ImagePlane::Layout::bgrx};
    }
};

std::vector<int> samples(const ScaledImage& image) {
    std::vector<int> out;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) out.push_back(image.row(y)[x]);
    }
    return out;
}

TEST(GrayThumbnail, AveragesExactAreas) {
    struct Case {
        const char* name;
        std::vector<std::vector<int>> source;
        int width, height;
        std::vector<int> expected;
    };
    // With both axes reduced, the single cell is (0 + 60 + 120 + 180) / 4 = 90. Enlarging two
    // pixels to four makes cells half a pixel wide, each inside one source pixel.
    const Case cases[] = {
        {"same size: sample for sample", {{0, 120, 240}, {7, 8, 255}}, 3, 2, {0, 120, 240, 7, 8, 255}},
        // Cells [0, 1.5) and [1.5, 3): (0 + 120 / 2) / 1.5 and (120 / 2 + 240) / 1.5.
        {"half pixels shared between cells", {{0, 120, 240}}, 2, 1, {40, 200}},
        {"both axes", {{0, 60}, {120, 180}}, 1, 1, {90}},
        {"enlarging repeats pixels", {{10, 250}}, 4, 1, {10, 10, 250, 250}},
    };
    for (const Case& c : cases) {
        const GreyPlane source(c.source);
        EXPECT_EQ(samples(grayThumbnail(source.plane, c.width, c.height)), c.expected) << c.name;
    }
}

TEST(GrayThumbnail, FullRangeLumaOfColours) {
    std::vector<std::uint8_t> bytes(2 * 2 * 4);
    // The triples are in B, G, R order, so {0, 0, 255} is red: 0.299 * 255 = 76.2 gives 76. Green
    // gives 0.587 * 255 = 149.7, so 150.
    const std::pair<std::array<std::uint8_t, 3>, int> cases[] = {
        {{0, 0, 0}, 0}, {{255, 255, 255}, 255}, {{0, 0, 255}, 76}, {{0, 255, 0}, 150}, {{255, 0, 0}, 29}};
    for (const auto& [bgr, luma] : cases) {
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            bytes[i] = bgr[0];
            bytes[i + 1] = bgr[1];
            bytes[i + 2] = bgr[2];
            bytes[i + 3] = 255;
        }
        const auto image = grayThumbnail(ImagePlane{bytes.data(), 2, 2, 8, ImagePlane::Layout::bgra}, 1, 1);
        EXPECT_EQ(image.row(0)[0], luma) << int(bgr[0]) << "," << int(bgr[1]) << "," << int(bgr[2]);
    }
}

TEST(GrayThumbnail, RefusesInvalidPlanesAndSizes) {
    const GreyPlane source({{1, 2}, {3, 4}});
    // Two pixels need 8 bytes a row, so 7 is too short.
    const std::pair<ImagePlane, std::pair<int, int>> cases[] = {
        {ImagePlane{nullptr, 2, 2, 8}, {1, 1}},
        {ImagePlane{source.plane.data, 2, 2, 7}, {1, 1}},
        {source.plane, {0, 1}},
        {source.plane, {1, 1000}},
    };
    for (const auto& [plane, size] : cases) {
        EXPECT_THROW(grayThumbnail(plane, size.first, size.second), ImagingError) << size.first << "x" << size.second;
    }
}

}  // namespace
}  // namespace tessaray
