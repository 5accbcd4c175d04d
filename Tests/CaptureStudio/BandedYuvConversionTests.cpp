#include "TessarayApp/CaptureStudio/BandedYuvConversion.h"

#include "Platform/Imaging/ImagingError.h"
#include "TestFrames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaray::testing {
namespace {

ImagePlane planeOf(const PixelBuffer& frame) {
    return ImagePlane{reinterpret_cast<const std::uint8_t*>(frame.data()), frame.width(), frame.height(), frame.bytesPerRow(),
                      ImagePlane::Layout::bgrx};
}

// Each band converts and scales only its rows, yet the planes are those of the one-thread
// conversion byte for byte: scaled (the recording's size, and a band of rows past the picture's
// last), at the source's own size, and on more threads than the picture has groups of rows.
TEST(BandedYuvConversionTest, TheBandsMakeTheOneThreadConversionsBytes) {
    struct Case {
        int sourceWidth, sourceHeight, width, height, threads;
    };
    const Case cases[]{
        {1170, 2532, 608, 1314, 2},
        {1170, 2532, 608, 1314, 3},
        {390, 844, 390, 844, 4},
        {64, 130, 30, 62, 4},
        {40, 18, 20, 8, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sourceWidth) + "x" + std::to_string(c.sourceHeight) + " to " + std::to_string(c.width) +
                     "x" + std::to_string(c.height) + " on " + std::to_string(c.threads));
        const auto frame = patternFrame(c.sourceWidth, c.sourceHeight, 0, 7);
        std::vector<std::uint8_t> expected, banded;
        YuvScaler().convert(planeOf(frame), YuvScaler::Range::limited, YuvPlanes::in(expected, c.width, c.height));
        BandedYuvConversion conversion(c.threads);
        // Twice: a helper takes each picture once, and its scaler starts afresh.
        for (int round = 0; round < 2; ++round) {
            banded.assign(expected.size(), 0);
            conversion.convert(planeOf(frame), YuvScaler::Range::limited, YuvPlanes::in(banded, c.width, c.height));
            EXPECT_TRUE(banded == expected);
        }
    }
}

TEST(BandedYuvConversionTest, ATargetTheScalerRefusesThrowsOnTheCaller) {
    const auto frame = patternFrame(64, 64);
    std::vector<std::uint8_t> memory;
    BandedYuvConversion conversion(2);
    EXPECT_THROW(conversion.convert(planeOf(frame), YuvScaler::Range::limited, YuvPlanes::in(memory, 0, 0)), ImagingError);
}

}  // namespace
}  // namespace tessaray::testing
