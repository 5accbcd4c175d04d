#include "TessarayApp/Mirror/FrameView.h"
#include "TessarayApp/Mirror/TouchIndicatorOverlay.h"

#include "MirrorViewWindow.h"
#include "RecordingPhoneInput.h"

#include "ControlKit/KeyboardTranslator.h"
#include "ControlKit/TessaraySettings.h"
#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/EnvironmentScope.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

class CountingBeeper final : public Beeper {
public:
    void beep() override { ++beeps; }
    int beeps = 0;
};

// A mirror view in a window beside a text field, so that the focus has somewhere to go. Its
// picture is the whole 200 × 400 view until a video size is set.
class FrameViewInputTest : public ::testing::Test {
protected:
    FrameViewInputTest() : environment_({"TESSARAY_CAPTURE_FPS", "TESSARAY_KB_PASTE", "TESSARAY_LANDSCAPE"}) {
        UserDefaults::setStandard(UserDefaults::inMemory());
        KeyboardTranslator::setLogSink([](const std::string&) {});
        environment_.set("TESSARAY_KB_PHONE", "physical");
        FrameView::Dependencies dependencies;
        dependencies.control = phone;
        dependencies.beeper = &beeper;
        dependencies.clock = &clock;
        dependencies.mainQueue = &mainQueue;
        view = showMirrorView(window, std::move(dependencies), field);
        window.activateWindow();
        view->setFocus();
    }
    ~FrameViewInputTest() override {
        KeyboardTranslator::setLogSink({});
        UserDefaults::setStandard(nullptr);
    }

    Lines takeSent() { return std::exchange(phone->sent, {}); }
    // A key as the X server delivers it: the native scan code is the evdev code plus 8.
    void sendKey(QEvent::Type type, int qtKey, std::uint32_t evdev, const QString& text = {}) {
        QKeyEvent event(type, qtKey, Qt::NoModifier, evdev + 8, 0, 0, text);
        QApplication::sendEvent(view, &event);
    }

    testing::EnvironmentScope environment_;
    VirtualClock clock;
    ManualExecutor mainQueue{clock};
    std::shared_ptr<RecordingPhoneInput> phone = std::make_shared<RecordingPhoneInput>();
    CountingBeeper beeper;
    QWidget window;
    FrameView* view = nullptr;
    QLineEdit* field = new QLineEdit;
};

TEST_F(FrameViewInputTest, AClickOnThePictureIsAHeldTouch) {
    TessaraySettings::setShowTouches(true);
    const std::string pressedAt = std::to_string(clock.now());
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_TRUE(view->hasActiveTouch());
    EXPECT_TRUE(view->touchIndicator()->isVisible());
    QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_EQ(takeSent(), (Lines{"contact 32767 16383", "held release 32767 16383 hold 140000 from " + pressedAt}));
    EXPECT_FALSE(view->hasActiveTouch());
    // The released dot fades after 0.15 s.
    mainQueue.advance(150ms);
    QTRY_VERIFY_WITH_TIMEOUT(!view->touchIndicator()->isVisible(), 2000);

    QTest::mousePress(view, Qt::RightButton, {}, QPoint(100, 100));
    QTest::mouseRelease(view, Qt::RightButton, {}, QPoint(100, 100));
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(FrameViewInputTest, APressTakesTheFocusAndADragIsCancelledByTheController) {
    field->setFocus();
    EXPECT_EQ(takeSent(), (Lines{"reset"}));
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(20, 40));
    EXPECT_TRUE(view->hasFocus());
    QTest::mouseMove(view, QPoint(100, 200));
    view->cancelActiveTouch();
    EXPECT_EQ(takeSent(), (Lines{"contact 6553 6553", "contact 32767 32767", "release 32767 32767"}));
    EXPECT_FALSE(view->hasActiveTouch());
}

// Three notches turned away from the user show what is above: the finger drags three notches'
// travel down the phone. A touchpad's pixel deltas move it by points, the same way round.
TEST_F(FrameViewInputTest, AWheelTurnIsASwipeReleasedAfterQuietTime) {
    QWheelEvent wheel(QPointF(100, 200), view->mapToGlobal(QPointF(100, 200)), QPoint(), QPoint(0, 360), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &wheel);
    EXPECT_EQ(takeSent(), (Lines{"contact 32767 32767"}));
    mainQueue.advance(140ms);
    EXPECT_EQ(takeSent(), (Lines{"contact 32767 45055", "release 32767 45055"}));

    QWheelEvent touchpad(QPointF(100, 200), view->mapToGlobal(QPointF(100, 200)), QPoint(0, -3), QPoint(0, -360),
                         Qt::NoButton, Qt::NoModifier, Qt::ScrollEnd, false);
    QApplication::sendEvent(view, &touchpad);
    EXPECT_EQ(takeSent(), (Lines{"contact 32767 32767", "contact 32767 32647", "release 32767 32647"}));
}

TEST_F(FrameViewInputTest, KeysGoByTheirScanCodesAndFocusLossReleasesThem) {
    sendKey(QEvent::KeyPress, Qt::Key_Escape, 1, "\x1b");
    sendKey(QEvent::KeyRelease, Qt::Key_Escape, 1, "\x1b");
    sendKey(QEvent::KeyPress, Qt::Key_A, 30, "a");
    // Tab is typed on the phone; it does not move the focus to the field.
    sendKey(QEvent::KeyPress, Qt::Key_Tab, 15, "\t");
    EXPECT_TRUE(view->hasFocus());
    EXPECT_EQ(takeSent(), (Lines{"key down 29 mods 0", "key up 29 mods 0", "key down 04 mods 0", "key down 2B mods 0"}));
    field->setFocus();
    EXPECT_EQ(takeSent(), (Lines{"reset"}));
    // A lone modifier sends nothing.
    sendKey(QEvent::KeyPress, Qt::Key_Shift, 42);
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(FrameViewInputTest, ARefusedGateBeeps) {
    view->manualControlAllowed = [] { return false; };
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(100, 100));
    sendKey(QEvent::KeyPress, Qt::Key_A, 30, "a");
    EXPECT_EQ(beeper.beeps, 2);
    EXPECT_TRUE(takeSent().empty());
}

}  // namespace
}  // namespace tessaray
