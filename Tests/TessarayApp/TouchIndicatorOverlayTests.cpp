/*
 * Drives a touch overlay laid over a widget and checks its dot, swipe arrow, fade-out and
 * click-through. A swipe or scheduleFade queues a fade on a manual executor, and a later show,
 * hide or deletion takes it back. The wait before a fade therefore moves by advance, while the
 * fade itself runs on Qt's event loop in real time. Tests that expect a visible overlay show the
 * parent first, since the child of a hidden widget is not visible.
 */
#include "TessarayApp/Mirror/TouchIndicatorOverlay.h"

#include <QMouseEvent>
#include <QPainterPath>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

// A widget under the overlay that counts the presses it gets.
class ClickTarget final : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

// Counts the presses delivered to the object it watches.
class PressCounter final : public QObject {
public:
    int presses = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress) ++presses;
        // Returning false lets the press go on to the watched object, so counting does not change
        // where it ends up.
        return false;
    }
};

class TouchIndicatorOverlayTest : public ::testing::Test {
protected:
    TouchIndicatorOverlayTest() {
        parent.resize(300, 600);
        overlay = new TouchIndicatorOverlay(&parent, &mainQueue);
        // Covering the parent from its origin makes overlay and parent coordinates the same.
        overlay->setGeometry(parent.rect());
    }

    VirtualClock clock;
    // Declared after the clock it is built on and before parent, whose destructor deletes the
    // overlay, so the queue still exists when a pending fade is cancelled.
    ManualExecutor mainQueue{clock};
    ClickTarget parent;
    TouchIndicatorOverlay* overlay = nullptr;
};

void expectPointNear(QPointF actual, QPointF expected) {
    EXPECT_NEAR(actual.x(), expected.x(), 1e-3);
    EXPECT_NEAR(actual.y(), expected.y(), 1e-3);
}

TEST(TouchIndicatorOverlayDelayTest, ASwipeKeepsItsArrowForItsDurationAndALittleMore) {
    // The delay is the duration in seconds plus 0.15, but at least 0.25: 300 ms gives 0.45, 50 ms
    // would give 0.2 and is raised, and 100 ms lands on the limit.
    const std::pair<int, double> cases[] = {{300, 0.45}, {50, 0.25}, {100, 0.25}, {0, 0.25}, {1000, 1.15}};
    for (const auto& [duration, delay] : cases) EXPECT_DOUBLE_EQ(TouchIndicatorOverlay::vectorFadeDelay(duration), delay) << duration;
}

TEST_F(TouchIndicatorOverlayTest, StartsHiddenWithTheInitialDot) {
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(overlay->dotGeometry(), QRectF(0, 0, 44, 44));
    EXPECT_NEAR(overlay->dotColor().alphaF(), 0.45, 0.01);
}

TEST_F(TouchIndicatorOverlayTest, TheDotIsLargerAndStrongerWhilePressing) {
    parent.show();
    overlay->show({100, 100}, true);
    EXPECT_TRUE(overlay->isVisible());
    // The dot is centred on the point: 100 - 24 = 76 for the pressing size of 48, and below 100 -
    // 20 = 80 for the released size of 40.
    EXPECT_EQ(overlay->dotGeometry(), QRectF(76, 76, 48, 48));
    EXPECT_NEAR(overlay->dotColor().alphaF(), 0.55, 0.01);
    overlay->show({100, 100}, false);
    EXPECT_EQ(overlay->dotGeometry(), QRectF(80, 80, 40, 40));
    EXPECT_NEAR(overlay->dotColor().alphaF(), 0.35, 0.01);
}

TEST_F(TouchIndicatorOverlayTest, TheArrowEndsInTwoBarbsAtThePointSevenths) {
    struct Case {
        QPointF from, to, barb1, barb2;
    };
    // Each barb is 16 long and turned π/7 from the shaft, so it ends 16·cos(π/7) = 14.4155 back
    // from the tip and 16·sin(π/7) = 6.9421 to the side. A tip at (110, 10) gives x 95.5845 and y
    // 16.9421 or 3.0579.
    const Case cases[] = {
        {{10, 10}, {110, 10}, {95.5845, 16.9421}, {95.5845, 3.0579}},
        {{50, 0}, {50, 100}, {43.0579, 85.5845}, {56.9421, 85.5845}},
    };
    parent.show();
    for (const Case& c : cases) {
        overlay->showVector(c.from, c.to, 300);
        const QPainterPath path = overlay->arrowPath();
        // The path is two strokes: the shaft from start to tip, then one barb's end, the tip again
        // and the other barb's end.
        ASSERT_EQ(path.elementCount(), 5);
        expectPointNear(path.elementAt(0), c.from);
        expectPointNear(path.elementAt(1), c.to);
        EXPECT_TRUE(path.elementAt(2).isMoveTo());
        expectPointNear(path.elementAt(2), c.barb1);
        expectPointNear(path.elementAt(3), c.to);
        expectPointNear(path.elementAt(4), c.barb2);
        // The dot marks the start, pressing size in the released colour.
        EXPECT_EQ(overlay->dotGeometry(), QRectF(c.from.x() - 24, c.from.y() - 24, 48, 48));
        EXPECT_NEAR(overlay->dotColor().alphaF(), 0.35, 0.01);
    }
}

TEST_F(TouchIndicatorOverlayTest, ASwipeFadesAfterItsDelayAndEndsHiddenAndOpaque) {
    parent.show();
    overlay->showVector({10, 10}, {110, 10}, 300);
    // A 300 ms swipe waits 450 ms, so this stops one millisecond short of the fade.
    mainQueue.advance(449ms);
    EXPECT_EQ(overlay->opacity(), 1.0);
    EXPECT_TRUE(overlay->isVisible());
    mainQueue.advance(1ms);
    // Polls while running the event loop, because advancing mainQueue starts the animation but
    // does not move it along.
    QTRY_VERIFY_WITH_TIMEOUT(overlay->opacity() < 1.0, 1000);
    EXPECT_TRUE(overlay->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!overlay->isVisible(), 2000);
    EXPECT_TRUE(overlay->arrowPath().isEmpty());
    // Opacity is back at full once hidden, so the next indicator does not start out transparent.
    EXPECT_EQ(overlay->opacity(), 1.0);
}

TEST_F(TouchIndicatorOverlayTest, AShowCancelsAPendingFadeAndClearsTheArrow) {
    parent.show();
    overlay->showVector({10, 10}, {110, 10}, 50);
    overlay->show({200, 200}, true);
    EXPECT_TRUE(overlay->arrowPath().isEmpty());
    EXPECT_FALSE(mainQueue.hasPendingWork());
    mainQueue.advance(1s);
    EXPECT_TRUE(overlay->isVisible());
}

TEST_F(TouchIndicatorOverlayTest, OnlyTheNewestFadeStaysPending) {
    // A stale fade would otherwise hide the dot shown after the show that cancelled the newest.
    parent.show();
    overlay->show({100, 100}, false);
    overlay->scheduleFade(0.15);
    // No show comes between the two calls, so scheduling has to drop the earlier fade by itself.
    overlay->scheduleFade(0.15);
    overlay->show({100, 100}, true);
    EXPECT_FALSE(mainQueue.hasPendingWork());
}

TEST_F(TouchIndicatorOverlayTest, HidingCancelsTheFadeAndClearsTheArrow) {
    parent.show();
    overlay->showVector({10, 10}, {110, 10}, 50);
    overlay->hideIndicator();
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_TRUE(overlay->arrowPath().isEmpty());
    EXPECT_FALSE(mainQueue.hasPendingWork());
}

TEST_F(TouchIndicatorOverlayTest, APendingFadeDiesWithTheOverlay) {
    overlay->scheduleFade(0.15);
    delete overlay;
    EXPECT_FALSE(mainQueue.hasPendingWork());
}

TEST_F(TouchIndicatorOverlayTest, AClickOnTheOverlayReachesTheViewUnderIt) {
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    overlay->show({100, 100}, true);
    PressCounter overlayPresses;
    overlay->installEventFilter(&overlayPresses);
    // The click goes to the window and not to a widget, so Qt picks the receiver by position, at
    // the very point where the overlay is showing its dot.
    QTest::mouseClick(parent.windowHandle(), Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_EQ(parent.presses, 1);
    EXPECT_EQ(overlayPresses.presses, 0);
}

}  // namespace
}  // namespace tessaray
