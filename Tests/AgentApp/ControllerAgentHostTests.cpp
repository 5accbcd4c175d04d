/*
 * Puts a ControllerAgentHost on hooks that lead to a real mirror view, and checks what its calls
 * do there. Fractions of the picture come out as points on the touch indicator, and a reset of
 * manual input comes out as messages in the recording phone. The last test gives the host no hooks
 * at all and expects neutral answers.
 */
#include "Support/Executor.h"
#include "TessarayApp/AgentApp/ControllerAgentHost.h"
#include "TessarayApp/Mirror/TouchIndicatorOverlay.h"
#include "TessarayApp/MirrorViewWindow.h"
#include "TessarayApp/RecordingPhoneInput.h"

#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

namespace tessaray {
namespace {

// The agent's host on a real mirror view, 200 × 400 points with a picture of the same shape.
class ControllerAgentHostTest : public ::testing::Test {
protected:
    ControllerAgentHostTest() {
        FrameView::Dependencies dependencies;
        dependencies.control = phone;
        dependencies.clock = &clock;
        dependencies.mainQueue = &mainQueue;
        view = showMirrorView(window, std::move(dependencies));
        // Reads `view` at the time of the call, through the fixture, which therefore has to
        // outlive the host using these hooks.
        hooks.mirrorView = [this] { return view; };
        hooks.isMirrorRevealed = [] { return true; };
    }

    VirtualClock clock;
    ManualExecutor mainQueue{clock};
    std::shared_ptr<RecordingPhoneInput> phone = std::make_shared<RecordingPhoneInput>();
    QWidget window;
    FrameView* view = nullptr;
    AgentServices::Host hooks;
};

TEST_F(ControllerAgentHostTest, TheTouchIndicatorShowsTheAgentsTapsAndSwipes) {
    ControllerAgentHost host(hooks, nullptr);
    TouchIndicatorOverlay* indicator = view->touchIndicator();
    host.showTap(0.25, 0.5);
    EXPECT_TRUE(indicator->isVisible());
    // Not pressing: 40 points wide, centred on the picture point.
    EXPECT_EQ(indicator->dotGeometry(), QRectF(30, 180, 40, 40));
    EXPECT_TRUE(indicator->arrowPath().isEmpty());

    host.showSwipe(0.5, 0.75, 0.5, 0.25, 300);
    EXPECT_FALSE(indicator->arrowPath().isEmpty());
    // The arrow starts where the swipe does: 0.5 of 200 and 0.75 of 400 give (100, 300).
    EXPECT_EQ(indicator->arrowPath().elementAt(0), QPointF(100, 300));
}

TEST_F(ControllerAgentHostTest, ResettingManualInputReleasesTheTouchAndTheKeyboard) {
    ControllerAgentHost host(hooks, nullptr);
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(100, 200));
    ASSERT_TRUE(view->hasActiveTouch());
    // Drops what the press itself sent, so the two messages counted below come from the reset. The
    // touch is released before the keyboard is reset.
    phone->sent.clear();
    host.resetManualInput();
    EXPECT_FALSE(view->hasActiveTouch());
    ASSERT_EQ(phone->sent.size(), 2u);
    EXPECT_TRUE(phone->sent[0].starts_with("release"));
    EXPECT_EQ(phone->sent[1], "reset");
}

TEST_F(ControllerAgentHostTest, WithoutTheControllerEveryQueryIsNeutral) {
    // The fixture's view and phone exist, but this host has no hook that leads to them. Queries
    // must answer with nothing, false or portrait, and the calls without a result must simply
    // return.
    ControllerAgentHost host(AgentServices::Host{}, nullptr);
    EXPECT_EQ(host.lastCaptureNs(), std::nullopt);
    EXPECT_FALSE(host.isMirrorRevealed());
    EXPECT_FALSE(host.newestFrame());
    EXPECT_FALSE(host.beginAgentBatch());
    EXPECT_EQ(host.touchMode(), TouchMap::Mode::portrait);
    EXPECT_FALSE(host.beginSheet(Alert{"t", "m", {"OK"}, 0, std::nullopt}, [](std::optional<std::size_t>) {}));
    host.showTap(0.5, 0.5);
    host.resetManualInput();
    EXPECT_TRUE(phone->sent.empty());
}

}  // namespace
}  // namespace tessaray
