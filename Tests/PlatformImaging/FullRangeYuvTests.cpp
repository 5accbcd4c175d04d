#include "Platform/Imaging/FullRangeYuv.h"

#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Imaging/VectorPath.h"

namespace tessaray {
namespace {

// The planes are libyuv's J420 byte for byte (which the plain path keeps): at
// the full frame's size, on odd sides (a last column or row alone), on rows that are not whole
// steps of 32 pixels, on padded rows, and on rows given from an even row on, as the banded
// conversion gives them.
TEST(FullRangeYuv, IsLibyuvsJ420) {
    if (VectorPathValues::runnable(VectorPath::avx2) != VectorPath::avx2) GTEST_SKIP() << "no AVX2 here";
    struct Case {
        int width, height, padding, firstRow;
    };
    const Case cases[] = {
        {1170, 2532, 0, 0}, {1179, 2557, 12, 0}, {32, 2, 0, 0}, {33, 5, 4, 0}, {31, 3, 0, 0},
        {1, 1, 0, 0},       {2, 1, 0, 0},        {65, 7, 0, 0}, {97, 40, 8, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " from row " + std::to_string(c.firstRow));
        const std::size_t stride = static_cast<std::size_t>(c.width) * 4 + static_cast<std::size_t>(c.padding);
        std::vector<std::uint8_t> bytes(stride * static_cast<std::size_t>(c.height));
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
        const std::uint8_t* rows = bytes.data() + stride * static_cast<std::size_t>(c.firstRow);
        const int height = c.height - c.firstRow;
        const int chromaWidth = (c.width + 1) / 2;
        const std::size_t chromaBytes = static_cast<std::size_t>(chromaWidth) * static_cast<std::size_t>((height + 1) / 2);
        std::vector<std::uint8_t> luma(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(height));
        std::vector<std::uint8_t> cb(chromaBytes), cr(chromaBytes);
        ASSERT_EQ(libyuv::ARGBToJ420(rows, static_cast<int>(stride), luma.data(), c.width, cb.data(), chromaWidth, cr.data(),
                                     chromaWidth, c.width, height),
                  0);
        const ImagePlane plane{rows, c.width, height, stride, ImagePlane::Layout::bgrx};
        std::vector<std::uint8_t> ourLuma(luma.size(), 0xA5), ourCb(chromaBytes, 0xA5), ourCr(chromaBytes, 0xA5);
        FullRangeYuv::convert(plane, ourLuma.data(), c.width, ourCb.data(), chromaWidth, ourCr.data(), chromaWidth);
        EXPECT_EQ(ourLuma, luma);
        EXPECT_EQ(ourCb, cb);
        EXPECT_EQ(ourCr, cr);
    }
}

}  // namespace
}  // namespace tessaray
