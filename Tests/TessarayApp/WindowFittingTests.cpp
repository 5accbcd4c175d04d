/*
 * Checks the arithmetic behind the mirror window's size with plain numbers, without opening a
 * window. Two sizes recur: the stage, which holds the picture, and the content, which is the stage
 * plus the chrome around it; Geometry converts between them. A video size is first noted in a
 * VideoSizeState, whose aspect is replaced only on a marked change. An aspect then gives a stage,
 * the stage a content size, and the content size a rectangle. Minimums, edge drags and area limits
 * also keep the aspect on the stage, not on the content.
 */
#include "TessarayApp/Mirror/WindowFitting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessaray {
namespace {
namespace window_fitting_tests {

using namespace WindowFitting;
using TouchMap::Mode;
using Landscape = TessaraySettings::LandscapeHome;

// Spelled as UTF-8 bytes, so the expected strings do not depend on the encoding the compiler
// assumes for this source.
const std::string middleDot = "\xC2\xB7";  // U+00B7
const std::string eAcute = "\xC3\xA9";     // U+00E9

// The default tolerance suits expected values rounded to one decimal, such as 566.7 for 340 / 0.6.
// Tests that compute the expected value in full pass 1e-9 instead.
void expectSizeNear(Size actual, Size expected, double tolerance = 0.05) {
    EXPECT_NEAR(actual.width, expected.width, tolerance);
    EXPECT_NEAR(actual.height, expected.height, tolerance);
}

// The chrome takes 16 across and 120 down. The open sidebar adds 336 to the width alone: 340 + 16
// + 336 = 692. Both directions are checked because stageSize has to undo contentSize.
TEST(WindowFittingTest, ChromeAroundTheStage) {
    const auto plain = Geometry::withSidebar(false);
    EXPECT_EQ(plain.contentSize({340, 720}), (Size{356, 840}));
    EXPECT_EQ(plain.stageSize({356, 840}), (Size{340, 720}));
    const auto withSidebar = Geometry::withSidebar(true);
    EXPECT_EQ(withSidebar.contentSize({340, 720}), (Size{692, 840}));
    EXPECT_EQ(withSidebar.stageSize({692, 840}), (Size{340, 720}));
}

// A height below 1 counts as 1: 340 by 0.5 gives 340, not 680, and a negative height cannot make
// the aspect negative.
TEST(WindowFittingTest, StartingAspectComesFromTheCommandLine) {
    EXPECT_NEAR(VideoSizeState::forArguments(340, 720).mirrorAspect, 0.4722, 1e-4);
    EXPECT_EQ(VideoSizeState::forArguments(340, 1).mirrorAspect, 340);
    EXPECT_EQ(VideoSizeState::forArguments(340, 0.5).mirrorAspect, 340);
    EXPECT_EQ(VideoSizeState::forArguments(340, -20).mirrorAspect, 340);
    const auto state = VideoSizeState::forArguments(340, 720);
    // 0 by 0 means no frame has been noted yet; the change threshold differs for that first frame.
    EXPECT_EQ(state.lastVideoSize, (PixelSize{0, 0}));
    EXPECT_FALSE(state.isLandscape);
}

// GoogleTest builds a new fixture for each test, so each starts from the aspect 340 / 720. Within
// one test the state carries over from call to call, and the order of the notes matters.
class NoteVideoSizeTest : public ::testing::Test {
protected:
    std::optional<NotedVideoSize> note(int width, int height, Landscape setting = Landscape::automatic) {
        return noteVideoSize(state, {width, height}, setting);
    }

    VideoSizeState state = VideoSizeState::forArguments(340, 720);
};

TEST_F(NoteVideoSizeTest, ASimilarPhoneKeepsTheCommandLineAspect) {
    const auto first = note(1179, 2556);
    // An ignored size comes back as an empty optional, so this has to stop the test before the
    // result is dereferenced.
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->changed);
    EXPECT_EQ(first->mode, Mode::portrait);
    // The last size is recorded even when the change is too small to count; the aspect is not.
    // 1179 / 2556 is 0.4613, only 0.011 from the stored 0.4722.
    EXPECT_EQ(state.lastVideoSize, (PixelSize{1179, 2556}));
    EXPECT_NEAR(state.mirrorAspect, 340.0 / 720, 1e-12);

    // Compared with the stored 0.4722, not with the last frame's 0.4613.
    const auto second = note(1290, 2796);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->changed);
    EXPECT_NEAR(state.mirrorAspect, 340.0 / 720, 1e-12);
    EXPECT_EQ(state.lastVideoSize, (PixelSize{1290, 2796}));
}

TEST_F(NoteVideoSizeTest, RotationIsAFlip) {
    ASSERT_TRUE(note(1179, 2556));
    const auto rotated = note(2556, 1179);
    ASSERT_TRUE(rotated);
    EXPECT_TRUE(rotated->changed);
    EXPECT_TRUE(rotated->isLandscape);
    // The automatic setting resolves to landscapeRight for a wide picture.
    EXPECT_EQ(rotated->mode, Mode::landscapeRight);
    EXPECT_NEAR(state.mirrorAspect, 2.1679, 1e-4);
    EXPECT_TRUE(state.isLandscape);

    // The landscape setting has no say over an upright picture: with left in force the mode is
    // still portrait.
    const auto back = note(1179, 2556, Landscape::left);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->changed);
    EXPECT_FALSE(state.isLandscape);
    EXPECT_EQ(back->mode, Mode::portrait);
}

// A size with a side below 2 is dropped, and so is an exact repeat of the last one, the final
// entry here. Dropped sizes must leave the state alone, or a bogus frame would become the one the
// next is compared with.
TEST_F(NoteVideoSizeTest, IgnoredSizesTouchNothing) {
    ASSERT_TRUE(note(1179, 2556));
    const auto before = state;
    for (const PixelSize size : {PixelSize{1, 1000}, PixelSize{1000, 1}, PixelSize{0, 0}, PixelSize{-4, 900},
                                 PixelSize{1179, 2556}}) {
        EXPECT_FALSE(note(size.width, size.height)) << size.width << "x" << size.height;
        EXPECT_EQ(state.lastVideoSize, before.lastVideoSize);
        EXPECT_EQ(state.mirrorAspect, before.mirrorAspect);
    }
}

// 2 by 2 is the smallest size accepted. Landscape needs a width greater than the height, so a
// square is portrait and the buffer setting does not apply.
TEST_F(NoteVideoSizeTest, ATinySquareFrameIsNotedAsPortrait) {
    const auto square = note(2, 2, Landscape::buffer);
    ASSERT_TRUE(square);
    EXPECT_EQ(square->mode, Mode::portrait);
    EXPECT_FALSE(square->isLandscape);
    EXPECT_TRUE(square->changed) << "aspect 1 is far from 0.4722";
}

TEST_F(NoteVideoSizeTest, ModeIsReportedForEverySizeChangedOrNot) {
    ASSERT_TRUE(note(1920, 1080));
    // One pixel wider on purpose: a repeated 1920 by 1080 would be ignored and report no mode. The
    // aspect moves by only 0.0009, yet the new setting still shows in the mode.
    const auto similar = note(1921, 1080, Landscape::buffer);
    ASSERT_TRUE(similar);
    EXPECT_FALSE(similar->changed);
    EXPECT_EQ(similar->mode, Mode::buffer);
    EXPECT_TRUE(similar->isLandscape);
}

// A first size counts as changed when its aspect is more than 0.03 off the stored one, a later
// size from 0.04. A turn between portrait and landscape counts however small the difference: 1001
// by 1000 is 0.001 from 1.0 and still changes.
TEST(NoteVideoSizeThresholdTest, FirstSizesAndFlipsChangeAbove003OthersFrom004) {
    struct Case {
        const char* what;
        VideoSizeState state;
        PixelSize size;
        bool changed;
    };
    // Same aspect in both; only the last size differs, so 1000 by 1870, at 0.5348, is a change for
    // the first and not for the second.
    const VideoSizeState fresh{{0, 0}, 0.5, false};
    const VideoSizeState seen{{100, 200}, 0.5, false};
    const std::vector<Case> cases{
        {"first, 0.0252 off", fresh, {1000, 1904}, false},
        {"first, 0.0348 off", fresh, {1000, 1870}, true},
        {"later, 0.0348 off", seen, {1000, 1870}, false},
        {"later, 0.0399 off", seen, {1000, 1852}, false},
        {"later, 0.0402 off", seen, {1000, 1851}, true},
        {"later, 0.0400 off, narrower", seen, {1000, 2174}, true},
        {"later flip, any aspect", VideoSizeState{{100, 200}, 1.0, false}, {1001, 1000}, true},
        // With no aspect at all nothing is measured against it, so only a flip is a change.
        {"first, no aspect", VideoSizeState{{0, 0}, 0, false}, {1000, 2000}, false},
        {"first flip, no aspect", VideoSizeState{{0, 0}, 0, false}, {2000, 1000}, true},
    };
    for (const auto& c : cases) {
        // A copy, because noting alters the state and the expected aspect below needs the one from
        // before.
        auto state = c.state;
        const auto noted = noteVideoSize(state, c.size, Landscape::automatic);
        ASSERT_TRUE(noted) << c.what;
        EXPECT_EQ(noted->changed, c.changed) << c.what;
        // A change stores the exact ratio of the new size; otherwise the old aspect stays, so
        // small differences are measured from a fixed point and cannot add up unnoticed. The cast
        // avoids integer division.
        const double expectedAspect =
            c.changed ? static_cast<double>(c.size.width) / c.size.height : c.state.mirrorAspect;
        EXPECT_EQ(state.mirrorAspect, expectedAspect) << c.what;
        EXPECT_EQ(state.lastVideoSize, c.size) << c.what;
    }
}

TEST(WindowFittingTest, DeviceBadgeNamesTheOrientation) {
    struct Case {
        Mode mode;
        bool landscape;
        std::string symbol;
        std::string modeText;
    };
    const std::vector<Case> cases{
        {Mode::portrait, false, "iphone", "portrait"},
        {Mode::landscapeRight, true, "iphone.landscape", "landscape"},
        {Mode::landscapeLeft, true, "iphone.landscape", "landscape " + middleDot + " flip"},
        {Mode::buffer, true, "iphone.landscape", "landscape " + middleDot + " buffer"},
    };
    for (const auto& c : cases) {
        // The size stays 2556 by 1179 even in the portrait row, so the badge has to come from the
        // mode and the landscape flag, not from the size.
        const NotedVideoSize noted{{2556, 1179}, c.mode, true, c.landscape};
        EXPECT_EQ(deviceBadge("iPhone", noted),
                  (DeviceBadge{c.symbol, "iPhone " + middleDot + " " + c.modeText,
                               "Appareil connect" + eAcute + " " + middleDot + " orientation " + c.modeText}));
    }
}

// An upright picture is fitted inside the arguments, each side raised to at least 160: at 0.6 the
// width binds, 340 / 0.6 = 566.7; at 0.4613 the height does, 720 × 0.4613 = 332.1. A landscape
// stage starts from a width of at least 640. At aspect 16 that would be 40 high, so the height is
// raised to 160 and the width to 160 × 16 = 2560.
TEST(WindowFittingTest, FittedStage) {
    struct Case {
        const char* what;
        Size arguments;
        double aspect;
        bool landscape;
        Size expected;
    };
    const std::vector<Case> cases{
        {"command-line size at its own aspect", {340, 720}, 340.0 / 720, false, {340, 720}},
        {"portrait narrower than the arguments", {340, 720}, 0.4613, false, {332.1, 720}},
        {"portrait wider than the arguments", {340, 720}, 0.6, false, {340, 566.7}},
        {"rotated phone", {340, 720}, 2.1679, true, {720, 332.1}},
        {"landscape at least 640 wide", {340, 300}, 2.1679, true, {640, 295.2}},
        {"a very wide picture widens the stage to stay 160 high", {340, 300}, 16.0, true, {2560, 160}},
        // The minimum box comes before the aspect, so a stage can end narrower than 160.
        {"tiny arguments", {10, 10}, 340.0 / 720, false, {75.6, 160}},
        {"aspect clamped to 0.01", {340, 720}, 0.0, false, {7.2, 720}},
        {"negative arguments", {-340, -720}, 0.01, false, {1.6, 160}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectSizeNear(fittedStageSize(c.arguments, c.aspect, c.landscape), c.expected);
    }
}

TEST(WindowFittingTest, FitKeepsTheTopEdgeAndTheChosenSide) {
    const Rect current{100, 50, 692, 840};
    const auto rotated = Geometry::withSidebar(true).contentSize(fittedStageSize({340, 720}, 2.1679, true));
    expectSizeNear(rotated, {1072, 452.1});
    EXPECT_EQ(fittedContentRect(current, rotated, false), (Rect{100, 50, rotated.width, rotated.height}));
    // With the last argument true the right edge stays, at 100 + 692 = 792. The wider window then
    // starts at 792 - 1072 = -280: this step does not keep the rectangle on a screen.
    EXPECT_EQ(fittedContentRect(current, rotated, true),
              (Rect{792 - rotated.width, 50, rotated.width, rotated.height}));
}

// The limit itself is already regular: the comparison is strict.
TEST(WindowFittingTest, DockIsCompactBelow422) {
    EXPECT_TRUE(isDockCompact(421.99));
    EXPECT_FALSE(isDockCompact(422));
    EXPECT_FALSE(isDockCompact(720));
}

// The smallest stage is at least 180 wide and 160 high, then grown to the aspect. At 0.4613 the
// width binds, 180 / 0.4613 = 390.2; at 2.1679 the height does, 160 × 2.1679 = 346.9. The sidebar
// only widens the result.
TEST(WindowFittingTest, MinimumContentSize) {
    struct Case {
        double aspect;
        bool sidebar;
        Size expected;
    };
    const std::vector<Case> cases{
        {0.4613, false, {196, 390.2 + 120}},
        {2.1679, false, {346.9 + 16, 160 + 120}},
        {2.1679, true, {346.9 + 352, 160 + 120}},
        {1.0, false, {196, 180 + 120}},
        {0.0, false, {196, 18000 + 120}},  // aspect clamped to 0.01
    };
    for (const auto& c : cases)
        expectSizeNear(minimumContentSize(Geometry::withSidebar(c.sidebar), c.aspect), c.expected);
}

// The edge that moved further leads and the other is derived from it. Going from 356 by 840 to 366
// by 900, the height moved 60 against 10, so the stage is 780 high and 780 × a wide. The leading
// stage side stops at 160; the derived one has no such floor, as the "too low" row shows with a
// width of 160 × a, about 76.
TEST(WindowFittingTest, ResizeProposalKeepsTheAspect) {
    struct Case {
        const char* what;
        bool sidebar;
        Size current;
        Size proposed;
        Size expected;
    };
    constexpr double a = 340.0 / 720;
    const std::vector<Case> cases{
        {"right edge: the height follows", false, {356, 840}, {456, 840}, {456, 440 / a + 120}},
        {"bottom edge: the width follows", false, {356, 840}, {356, 960}, {840 * a + 16, 960}},
        {"a tie lets the width lead", false, {356, 840}, {366, 850}, {366, 350 / a + 120}},
        {"height moved more", false, {356, 840}, {366, 900}, {780 * a + 16, 900}},
        {"too narrow", false, {356, 840}, {100, 840}, {176, 160 / a + 120}},
        {"too low", false, {356, 840}, {356, 200}, {160 * a + 16, 280}},
        {"sidebar open", true, {692, 840}, {792, 840}, {792, 440 / a + 120}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectSizeNear(resizeProposal(Geometry::withSidebar(c.sidebar), a, c.current, c.proposed), c.expected, 1e-9);
    }
}

}  // namespace window_fitting_tests
}  // namespace
}  // namespace tessaray

namespace tessaray {
namespace {
namespace window_fitting_tests {

// Each edge that is too long is cut and the other follows on the stage. In the last row the width
// leaves 500 - 16 = 484 of stage and the height 900 - 120 = 780; a square must take the smaller,
// which gives 484 + 120 = 604 high.
TEST(WindowFittingTest, LimitedToAreaShrinksTheOtherEdge) {
    using WindowFitting::Geometry;
    struct Case {
        const char* what;
        double aspect;
        Size content;
        Size area;
        Size expected;
    };
    const double a = 340.0 / 720;
    const std::vector<Case> cases{
        {"fits", a, {356, 840}, {1600, 1200}, {356, 840}},
        {"too tall: the height stops at the area's", a, {800, 1799}, {1600, 1200}, {(1200 - 120) * a + 16, 1200}},
        {"too wide: the width stops at the area's", 2.0, {1016, 620}, {600, 1200}, {600, 584.0 / 2 + 120}},
        {"both: the tighter edge wins", 1.0, {1016, 1120}, {500, 900}, {500, 484 + 120}},
    };
    for (const auto& c : cases) {
        const Size limited = WindowFitting::limitedToArea(Geometry::withSidebar(false), c.aspect, c.content, c.area);
        EXPECT_NEAR(limited.width, c.expected.width, 1e-9) << c.what;
        EXPECT_NEAR(limited.height, c.expected.height, 1e-9) << c.what;
    }
}

// A header of two lines (52 points) below a window content width of 600, one line (38) above: each
// size is planned for the header at the width it gives the window.
TEST(WindowFittingTest, AHeaderTallerAtNarrowWidthsIsPlannedFor) {
    Geometry geometry = Geometry::withSidebar(false);
    // The function receives the content width, not the stage's. The 38 of one line and the fixed
    // 82 make up the usual 120; two lines make it 134.
    geometry.headerHeightAt = [](double contentWidth) { return contentWidth < 600 ? 52.0 : 38.0; };
    EXPECT_EQ(geometry.contentSize({340, 720}), (Size{356, 720 + 52 + 82}));
    // The inverse has to look up the header at the same width, 356, to take off 134 and get 720
    // back.
    EXPECT_EQ(geometry.stageSize({356, 854}), (Size{340, 720}));
    EXPECT_EQ(geometry.contentSize({720, 332}), (Size{736, 332 + 38 + 82}));
    expectSizeNear(minimumContentSize(geometry, 0.4613), {196, 390.2 + 134});
    // The area's height leaves 280 points of stage beside a one-line header; the square picture
    // that fits there makes a window narrow enough for two lines, and the stage takes what they
    // leave.
    const Size limited = limitedToArea(geometry, 1.0, {1016, 1136}, {1600, 400});
    EXPECT_NEAR(limited.width, 266 + 16, 1e-9);
    EXPECT_NEAR(limited.height, 400, 1e-9);
    // Dragging the right edge to a width of two lines: the height follows with the taller header.
    expectSizeNear(resizeProposal(geometry, 1.0, {736, 838}, {516, 838}), {516, 500 + 134}, 1e-9);
}

// The right and bottom edges are pulled in first and the left and top have the last word. A
// rectangle larger than the area therefore starts at its corner and runs over on the far sides:
// 1000 - 1200 = -200 is raised to 0, and the width stays 1200.
TEST(WindowFittingTest, MovedInsideKeepsTheSizeAndTheTopLeftFirst) {
    const Rect area{0, 0, 1000, 800};
    EXPECT_EQ(WindowFitting::movedInside({100, 100, 200, 300}, area), (Rect{100, 100, 200, 300}));
    EXPECT_EQ(WindowFitting::movedInside({900, 700, 200, 300}, area), (Rect{800, 500, 200, 300}));
    EXPECT_EQ(WindowFitting::movedInside({-50, -20, 200, 300}, area), (Rect{0, 0, 200, 300}));
    EXPECT_EQ(WindowFitting::movedInside({300, 100, 1200, 900}, area), (Rect{0, 0, 1200, 900}));
}

}  // namespace window_fitting_tests
}  // namespace
}  // namespace tessaray
