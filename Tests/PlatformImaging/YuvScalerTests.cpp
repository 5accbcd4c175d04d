#include "Platform/Imaging/YuvScaler.h"

#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Imaging/AreaFilter.h"

namespace tessaray {
namespace {

// The conversion in bands, through a window of the rows still to be read, gives the planes of the
// plain two steps: libyuv's conversion of the whole frame, then each plane scaled whole. In both
// ranges, reduced and enlarged, at odd sizes (a last chroma row or column of its own), and at
// reductions where one band reads past the rows of the next.
TEST(YuvScaler, TheBandedConversionGivesTheWholeFramesPlanes) {
    struct Case {
        int width, height, targetWidth, targetHeight;
    };
    const Case cases[] = {
        {1170, 2532, 900, 1948}, {1170, 2532, 608, 1314}, {1179, 2557, 591, 1281}, {391, 843, 600, 1294},
        {1170, 2532, 100, 216},  {37, 19, 31, 17},        {64, 300, 20, 7},        {5, 3, 2, 2},
    };
    for (const auto range : {YuvScaler::Range::full, YuvScaler::Range::limited}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(range == YuvScaler::Range::full ? "full " : "limited ") + std::to_string(c.width) + "x" +
                         std::to_string(c.height) + " to " + std::to_string(c.targetWidth) + "x" +
                         std::to_string(c.targetHeight));
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(c.width) * c.height * 4);
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<std::uint8_t>((i * 2654435761u >> 13) ^ (i / 4 / static_cast<std::size_t>(c.width)));
            const ImagePlane plane{bytes.data(), c.width, c.height, static_cast<std::size_t>(c.width) * 4,
                                   ImagePlane::Layout::bgrx};

            std::vector<std::uint8_t> wholeMemory;
            const YuvPlanes whole = YuvPlanes::in(wholeMemory, c.width, c.height);
            const auto toYuv = range == YuvScaler::Range::full ? libyuv::ARGBToJ420 : libyuv::ARGBToI420;
            ASSERT_EQ(toYuv(bytes.data(), c.width * 4, whole.y, whole.yStride, whole.cb, whole.cbStride, whole.cr,
                            whole.crStride, c.width, c.height),
                      0);
            std::vector<std::uint8_t> expectedMemory;
            const YuvPlanes expected = YuvPlanes::in(expectedMemory, c.targetWidth, c.targetHeight);
            AreaFilter filter;
            filter.scale(whole.y, whole.yStride, c.width, c.height, expected.y, expected.yStride, c.targetWidth,
                         c.targetHeight);
            const auto half = [](int side) { return (side + 1) / 2; };
            filter.scale(whole.cb, whole.cbStride, half(c.width), half(c.height), expected.cb, expected.cbStride,
                         half(c.targetWidth), half(c.targetHeight));
            filter.scale(whole.cr, whole.crStride, half(c.width), half(c.height), expected.cr, expected.crStride,
                         half(c.targetWidth), half(c.targetHeight));

            std::vector<std::uint8_t> bandedMemory;
            const YuvPlanes banded = YuvPlanes::in(bandedMemory, c.targetWidth, c.targetHeight);
            YuvScaler scaler;
            // Twice: the second conversion starts its window afresh.
            for (int pass = 0; pass < 2; ++pass) {
                scaler.convert(plane, range, banded);
                EXPECT_TRUE(bandedMemory == expectedMemory) << "pass " << pass;
            }
        }
    }
}

}  // namespace
}  // namespace tessaray
