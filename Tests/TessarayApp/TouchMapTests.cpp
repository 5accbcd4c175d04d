/*
 * Checks the arithmetic that carries a click in the mirror view to a 16-bit touch coordinate on
 * the phone, and back. The picture is first fitted into the view with bars, the click becomes a 0
 * to 1 position inside that picture, and the position is then rotated for the mode and floored
 * onto 0 to 65535. The tests take these steps one by one, then through norm, which goes from click
 * to touch in one call, and through the inverse functions. Most are tables of inputs and expected
 * results, and no test leaves state behind for another.
 */
#include "TessarayApp/Mirror/TouchMap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace tessaray {
namespace {

using TouchMap::Mode;
using TouchMap::TouchPoint;
using Landscape = TessaraySettings::LandscapeHome;

// Written out by hand: a mode added to the enum is covered by the round-trip test only once it is
// listed here too.
constexpr Mode allModes[] = {Mode::landscapeRight, Mode::landscapeLeft, Mode::portrait, Mode::buffer};
// NaN compares false with every number, so a clamp made of plain comparisons can let it through.
// The tests expect it to come out as 0.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The expected rectangles are rounded to two decimals, which alone can put them 0.005 off, hence
// the tolerance of 0.01.
void expectRectNear(const Rect& actual, const Rect& expected) {
    EXPECT_NEAR(actual.x, expected.x, 0.01);
    EXPECT_NEAR(actual.y, expected.y, 0.01);
    EXPECT_NEAR(actual.width, expected.width, 0.01);
    EXPECT_NEAR(actual.height, expected.height, 0.01);
}

TEST(TouchMapTest, ContentRectFitsTheVideoWithCentredBars) {
    struct Case {
        Size view;
        Size video;
        Rect expected;
    };
    // The smaller of the two side ratios sets the scale, and the space left over is halved. For
    // 1179x2556 in 800x800 that is 800 / 2556 = 0.313, so the width is 369.01 and x is (800 -
    // 369.01) / 2 = 215.49. In the last case the width of -5 counts as 1, so a 1x1 picture sits at
    // y = (400 - 1) / 2 = 199.5.
    const std::vector<Case> cases{
        // A phone picture in a wider view: bars left and right.
        {{800, 800}, {1179, 2556}, {215.49, 0, 369.01, 800}},
        // The same picture in a narrower view: bars above and below.
        {{300, 900}, {1179, 2556}, {0, 124.81, 300, 650.38}},
        // Same aspect: no bars (a tie counts as relatively wider).
        {{340, 720}, {680, 1440}, {0, 0, 340, 720}},
        {{1000, 500}, {1920, 1080}, {55.56, 0, 888.89, 500}},
        // Sides of at most 1 count as 1.
        {{300, 200}, {0, 0}, {50, 0, 200, 200}},
        {{0, 0}, {1179, 2556}, {0.27, 0, 0.46, 1}},
        {{-5, 400}, {100, 100}, {0, 199.5, 1, 1}},
    };
    for (const auto& c : cases) {
        // A failure inside expectRectNear is reported at the helper's own lines, so the trace is
        // what tells which case it was.
        SCOPED_TRACE(::testing::Message() << c.view.width << "x" << c.view.height << " / " << c.video.width << "x"
                                        << c.video.height);
        expectRectNear(TouchMap::contentRect(c.view, c.video), c.expected);
    }
}

TEST(TouchMapTest, QuantisationFloorsOntoTheSixteenBitRange) {
    struct Case {
        double t;
        std::uint16_t expected;
    };
    // The value is t * 65535 rounded down: 0.5 gives 32767.5 and so 32767, and 0.99999 gives
    // 65534.3 and so 65534. Only 1 and above reach 65535. Converting a double outside the
    // integer's range is undefined in C++, so the huge, infinite and NaN inputs need a defined
    // result of their own.
    const std::vector<Case> cases{
        {0, 0},         {0.5, 32767},     {1, 65535},  {0.99999, 65534}, {1.5, 65535},
        {-0.0001, 0},   {-1e300, 0},      {nan, 0},    {std::numeric_limits<double>::infinity(), 65535},
        {-std::numeric_limits<double>::infinity(), 0}, {1e-9, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(TouchMap::quantize(c.t), c.expected) << "t = " << c.t;
}

TEST(TouchMapTest, PictureCornersLandOnThePhoneCornersOfEachMode) {
    struct Case {
        Mode mode;
        TouchPoint topLeft, topRight, bottomLeft, bottomRight;
    };
    // With a picture position (u, v), landscapeRight gives the phone (1 - v, u) and landscapeLeft
    // gives (v, 1 - u); portrait and buffer leave it as it is. Four corners are needed to tell a
    // rotation from a mirroring, which could agree with it on two of them.
    const std::vector<Case> cases{
        // Home on the right: the picture's top-left is the upright screen's top-right.
        {Mode::landscapeRight, {65535, 0}, {65535, 65535}, {0, 0}, {0, 65535}},
        // Home on the left: the picture's top-left is the upright screen's bottom-left.
        {Mode::landscapeLeft, {0, 65535}, {0, 0}, {65535, 65535}, {65535, 0}},
        {Mode::portrait, {0, 0}, {65535, 0}, {0, 65535}, {65535, 65535}},
        {Mode::buffer, {0, 0}, {65535, 0}, {0, 65535}, {65535, 65535}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        EXPECT_EQ(TouchMap::touchPoint({0, 0}, c.mode), c.topLeft);
        EXPECT_EQ(TouchMap::touchPoint({1, 0}, c.mode), c.topRight);
        EXPECT_EQ(TouchMap::touchPoint({0, 1}, c.mode), c.bottomLeft);
        EXPECT_EQ(TouchMap::touchPoint({1, 1}, c.mode), c.bottomRight);
    }
}

TEST(TouchMapTest, InverseRotationUndoesTheRotation) {
    const std::vector<Point> points{{0, 0}, {1, 1}, {0.25, 0.75}, {0.9, 0.1}, {0.5, 0.5}, {0.123, 0.987}};
    for (const auto mode : allModes) {
        for (const auto& point : points) {
            // For example 0.123 * 65535 = 8060.8 is floored to 8060, which reads back as 0.122988,
            // less than 1 / 65535 away.
            const auto back = TouchMap::picturePoint(TouchMap::touchPoint(point, mode), mode);
            // Quantisation loses less than one step on each axis.
            EXPECT_NEAR(back.x, point.x, 1.0 / 65535) << static_cast<int>(mode);
            EXPECT_NEAR(back.y, point.y, 1.0 / 65535) << static_cast<int>(mode);
        }
        // A phone point survives the trip through picture coordinates up to one step of rounding.
        for (const TouchPoint touch : {TouchPoint{0, 0}, TouchPoint{65535, 0}, TouchPoint{12345, 54321}}) {
            // Flooring makes this direction inexact as well: if 12345 / 65535 times 65535 comes
            // out a hair under 12345, the result is 12344.
            const auto again = TouchMap::touchPoint(TouchMap::picturePoint(touch, mode), mode);
            EXPECT_LE(std::abs(again.x - touch.x), 1) << static_cast<int>(mode);
            EXPECT_LE(std::abs(again.y - touch.y), 1) << static_cast<int>(mode);
        }
    }
}

TEST(TouchMapTest, ModeFollowsTheFrameShapeAndTheLandscapeSetting) {
    struct Case {
        int width, height;
        Landscape setting;
        Mode expected;
    };
    // The setting matters only when the frame is wider than it is high; a portrait frame ignores
    // it. Automatic gives the same mode as home on the right.
    const std::vector<Case> cases{
        {1920, 1080, Landscape::automatic, Mode::landscapeRight},
        {1920, 1080, Landscape::left, Mode::landscapeLeft},
        {1920, 1080, Landscape::buffer, Mode::buffer},
        {1080, 1920, Landscape::automatic, Mode::portrait},
        {1080, 1920, Landscape::left, Mode::portrait},
        {1080, 1920, Landscape::buffer, Mode::portrait},
        {2, 2, Landscape::left, Mode::portrait},  // square counts as portrait
        {3, 2, Landscape::left, Mode::landscapeLeft},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TouchMap::mode(c.width, c.height, c.setting), c.expected) << c.width << "x" << c.height;
}

TEST(TouchMapTest, ClicksMapThroughThePictureRectangle) {
    struct Case {
        const char* what;
        Point click;
        Size view;
        Size video;
        Mode mode;
        // Empty means that no touch can be given at all, which differs from a touch clamped to the
        // corner {0, 0}.
        std::optional<TouchPoint> expected;
    };
    const Size phone{1179, 2556};
    // Until both video sides exceed 1, the whole view stands for the picture: (100, 100) in
    // 400x800 is 0.25 and 0.125, hence 16383 and 8191. Fitting the 1x2556 video instead would
    // leave a sliver under one point wide. Clicks in a bar or outside the view clamp to the
    // nearest picture edge. A view side of 1 or less gives no result, even when the video has no
    // size either.
    const std::vector<Case> cases{
        {"centre before any frame size", {200, 400}, {400, 800}, {0, 0}, Mode::portrait, TouchPoint{32767, 32767}},
        {"a video one pixel wide is no size yet", {100, 100}, {400, 800}, {1, 2556}, Mode::portrait,
         TouchPoint{16383, 8191}},
        {"bar above a portrait picture", {150, 50}, {300, 900}, phone, Mode::portrait, TouchPoint{32767, 0}},
        {"beyond the right edge", {790, 400}, {800, 800}, phone, Mode::portrait, TouchPoint{65535, 32767}},
        {"left bar, below the view", {3, 5000}, {800, 800}, phone, Mode::portrait, TouchPoint{0, 65535}},
        {"landscape right, top-left", {0, 0}, {1000, 500}, {2000, 1000}, Mode::landscapeRight,
         TouchPoint{65535, 0}},
        {"landscape right, top-right", {1000, 0}, {1000, 500}, {2000, 1000}, Mode::landscapeRight,
         TouchPoint{65535, 65535}},
        {"landscape right, bottom-left", {0, 500}, {1000, 500}, {2000, 1000}, Mode::landscapeRight,
         TouchPoint{0, 0}},
        {"landscape left, top-left", {0, 0}, {1000, 500}, {2000, 1000}, Mode::landscapeLeft, TouchPoint{0, 65535}},
        {"NaN point", {nan, nan}, {400, 800}, phone, Mode::portrait, TouchPoint{0, 0}},
        {"view too small to point into", {0, 0}, {1, 800}, phone, Mode::portrait, std::nullopt},
        {"empty view", {0, 0}, {0, 0}, {0, 0}, Mode::portrait, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(TouchMap::norm(c.click, c.view, c.video, c.mode), c.expected) << c.what;
}

// The mirror view sits inside the bezel, so its sizes are the stage's minus the bezel's insets,
// and the picture's far edges fall on fractions of a point.
TEST(TouchMapTest, TheFarEdgesReachTheLastTouchCoordinateAtTheViewsRealSizes) {
    struct Case {
        Size view;
        Size video;
    };
    // Because quantisation floors, an edge that reads back as slightly less than 1 would give
    // 65534 and the last coordinate could not be reached. Here 390x844 in 335x715 is 330.39 wide
    // and starts at 2.30, so adding and subtracting that offset may round.
    const std::vector<Case> cases{
        {{335, 715}, {390, 844}},   {{335, 715}, {1179, 2556}}, {{335, 715}, {1290, 2796}},
        {{340, 720}, {390, 844}},   {{391, 845}, {390, 844}},   {{715, 329}, {2556, 1179}},
        {{1475, 1067}, {390, 844}}, {{201, 433}, {1179, 2556}},
    };
    for (const auto& c : cases) {
        const auto corner = TouchMap::contentPoint({1, 1}, c.view, c.video);
        ASSERT_TRUE(corner);
        EXPECT_EQ(TouchMap::norm(*corner, c.view, c.video, Mode::portrait), (TouchPoint{65535, 65535}))
            << c.view.width << "x" << c.view.height << " for " << c.video.width << "x" << c.video.height;
        // The view's own corner lies on or beyond the picture's, here past a right edge at 332.70
        // in the first case, and must clamp to the same touch.
        EXPECT_EQ(TouchMap::norm({c.view.width, c.view.height}, c.view, c.video, Mode::portrait),
                  (TouchPoint{65535, 65535}))
            << c.view.width << "x" << c.view.height << " for " << c.video.width << "x" << c.video.height;
        // Compared exactly on purpose: a tolerance would hide the tiny shortfall that flooring
        // turns into a whole step.
        EXPECT_EQ(TouchMap::contentUV(*corner, c.view, c.video), (Point{1, 1}));
    }
}

TEST(TouchMapTest, ContentUVIsUnrotatedAndClampedFromTheRawPoint) {
    // Picture rectangle {215.49, 0, 369.01, 800}.
    const Size view{800, 800};
    const Size video{1179, 2556};
    const auto centre = TouchMap::contentUV({400, 400}, view, video);
    ASSERT_TRUE(centre);
    EXPECT_NEAR(centre->x, 0.5, 1e-9);
    EXPECT_NEAR(centre->y, 0.5, 1e-9);

    // The tolerance is wider for x because the rectangle's numbers typed here are rounded to two
    // decimals; 600 / 800 needs no such allowance.
    const auto quarter = TouchMap::contentUV({215.49 + 369.01 / 4, 600}, view, video);
    ASSERT_TRUE(quarter);
    EXPECT_NEAR(quarter->x, 0.25, 1e-4);
    EXPECT_NEAR(quarter->y, 0.75, 1e-9);

    // An empty optional never equals a Point, so these comparisons also prove that there is a
    // result. Each axis is clamped by itself: a NaN x becomes 0 while y keeps its 0.5.
    EXPECT_EQ(TouchMap::contentUV({-50, 900}, view, video), (Point{0, 1}));
    EXPECT_EQ(TouchMap::contentUV({900, -1}, view, video), (Point{1, 0}));
    EXPECT_EQ(TouchMap::contentUV({nan, 400}, view, video), (Point{0, 0.5}));
    EXPECT_EQ(TouchMap::contentUV({5, 5}, {0.5, 800}, video), std::nullopt);
}

TEST(TouchMapTest, ContentPointPlacesPictureCoordinatesInTheView) {
    const Size view{800, 800};
    const Size video{1179, 2556};
    const auto rect = TouchMap::contentRect(view, video);
    // The corners must match the rectangle's edges exactly, and coordinates outside 0 to 1 are
    // clamped first, so {-3, 7} lands on the bottom-left corner.
    EXPECT_EQ(TouchMap::contentPoint({0, 0}, view, video), (Point{rect.minX(), rect.minY()}));
    EXPECT_EQ(TouchMap::contentPoint({1, 1}, view, video), (Point{rect.maxX(), rect.maxY()}));
    EXPECT_EQ(TouchMap::contentPoint({-3, 7}, view, video), (Point{rect.minX(), rect.maxY()}));
    const auto centre = TouchMap::contentPoint({0.5, 0.5}, view, video);
    ASSERT_TRUE(centre);
    EXPECT_NEAR(centre->x, 400, 1e-9);
    EXPECT_NEAR(centre->y, 400, 1e-9);
    EXPECT_EQ(TouchMap::contentPoint({0.5, 0.5}, {800, 0}, video), std::nullopt);

    // A point placed from picture coordinates reads back as the same coordinates.
    const auto placed = TouchMap::contentPoint({0.3, 0.8}, view, video);
    // Stops the test here when there is no point, since reading an empty optional is undefined.
    ASSERT_TRUE(placed);
    const auto read = TouchMap::contentUV(*placed, view, video);
    ASSERT_TRUE(read);
    EXPECT_NEAR(read->x, 0.3, 1e-9);
    EXPECT_NEAR(read->y, 0.8, 1e-9);
}

}  // namespace
}  // namespace tessaray
