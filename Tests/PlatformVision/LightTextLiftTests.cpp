#include "Platform/Vision/LightTextLift.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {

// A 120 × 60 grey picture: white page, a filled "button" (grey 100) at x 20...99, y 10...49
// holding a 3-pixel light stroke (255) at x 40...42 and a black stroke (0) at x 70...72, and a
// light block wider than the lift's square at x 48...63.
ScaledImage picture() {
    ScaledImage image;
    image.width = 120;
    image.height = 60;
    image.bytesPerPixel = 1;
    image.bytesPerRow = 128;  // padded rows, as the scaler makes them
    image.pixels.assign(image.bytesPerRow * image.height, 255);
    for (int y = 10; y < 50; ++y) {
        std::uint8_t* row = image.pixels.data() + y * image.bytesPerRow;
        for (int x = 20; x < 100; ++x) {
            if (x >= 40 && x <= 42) row[x] = 255;
            else if (x >= 70 && x <= 72) row[x] = 0;
            else if (x >= 48 && x <= 63) row[x] = 255;
            else row[x] = 100;
        }
    }
    return image;
}

TEST(LightTextLift, LightStrokesOnAFillBecomeInkAndEverythingLargerBecomesPaper) {
    ScaledImage image = picture();
    liftLightText(image, 4);
    const auto at = [&](int x, int y) { return image.pixels[y * image.bytesPerRow + x]; };
    EXPECT_EQ(at(41, 30), 0) << "light stroke on the fill: 2 × (255 − 100) saturates to black";
    EXPECT_EQ(at(30, 30), 255) << "the fill";
    EXPECT_EQ(at(5, 5), 255) << "the page";
    EXPECT_EQ(at(20, 30), 255) << "the fill's edge stays background";
    EXPECT_EQ(at(55, 30), 255) << "a light shape wider than the square";
    EXPECT_EQ(at(71, 30), 255) << "dark strokes are left to the first reading";
}

}  // namespace
}  // namespace tessaray
