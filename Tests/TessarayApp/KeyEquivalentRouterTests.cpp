/*
 * Sends synthetic key events into a window and checks where each one ends: as a click on an
 * overlay's button, or as a key recorded by the mirror widget beneath. The fixture holds the
 * window, the mirror and the router; the tests put overlays over the mirror, send keys mostly to
 * the mirror itself, and compare click counts with the recorded keys. A press settles the
 * destination, and its repeats and release follow it, so the order of presses, overlay changes and
 * releases matters in each test. Counts and records add up over a test, so later expectations are
 * totals.
 */
#include "TessarayApp/Chrome/KeyEquivalentRouter.h"

#include "TessarayApp/Chrome/OverlayCard.h"

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace tessaray {
namespace {

// The mirror: records the keys that reach it.
class KeyRecorder final : public QWidget {
public:
    // The defaulted comparison lets a test compare the whole record, order included, with one
    // EXPECT_EQ.
    struct Key {
        bool press;
        int key;
        bool autoRepeat;
        bool operator==(const Key&) const = default;
    };
    std::vector<Key> keys;

protected:
    // The base class is not called, so the event stays accepted and does not travel on to the
    // parent window.
    void keyPressEvent(QKeyEvent* event) override { keys.push_back({true, event->key(), event->isAutoRepeat()}); }
    void keyReleaseEvent(QKeyEvent* event) override { keys.push_back({false, event->key(), event->isAutoRepeat()}); }
};

// An overlay with a default and a cancel button, each counting its clicks.
struct TestOverlay {
    // Both buttons are always made and counted; the flags only decide which are registered with
    // the overlay, so a click on an unregistered one would show up. The click handlers capture
    // `this`, so a TestOverlay must stay where it was built.
    TestOverlay(QWidget* host, bool withDefault, bool withCancel)
        : overlay(new OverlayCard(host, OverlayCard::Metrics{})),
          defaultButton(new QPushButton("Continue")),
          cancelButton(new QPushButton("Close")) {
        auto* layout = new QVBoxLayout(overlay->card());
        layout->addWidget(defaultButton);
        layout->addWidget(cancelButton);
        QObject::connect(defaultButton, &QPushButton::clicked, [this] { ++defaultClicks; });
        QObject::connect(cancelButton, &QPushButton::clicked, [this] { ++cancelClicks; });
        if (withDefault) overlay->setDefaultButton(defaultButton);
        if (withCancel) overlay->setCancelButton(cancelButton);
        // Widgets added to a shown overlay appear on the loop's next turn.
        QCoreApplication::sendPostedEvents();
    }
    OverlayCard* overlay;
    QPushButton* defaultButton;
    QPushButton* cancelButton;
    int defaultClicks = 0;
    int cancelClicks = 0;
};

class KeyEquivalentRouterTest : public ::testing::Test {
protected:
    KeyEquivalentRouterTest() {
        window.resize(400, 600);
        // The window owns the mirror through setParent() and deletes it.
        mirror = new KeyRecorder;
        mirror->setParent(&window);
        mirror->setGeometry(0, 0, 400, 600);
        mirror->setFocusPolicy(Qt::StrongFocus);
        window.show();
    }

    // Without `to` the key goes straight to the mirror, whatever has the focus, even while an
    // overlay covers it.
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, QWidget* to = nullptr) {
        QTest::keyPress(to ? to : mirror, static_cast<Qt::Key>(key), modifiers);
    }
    void release(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, QWidget* to = nullptr) {
        QTest::keyRelease(to ? to : mirror, static_cast<Qt::Key>(key), modifiers);
    }
    void click(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        press(key, modifiers);
        release(key, modifiers);
    }
    // A held key arrives as pairs of release and press, both flagged as repeats. The events are
    // built by hand to set that flag.
    static void autoRepeat(QWidget* to, int key) {
        for (const auto type : {QEvent::KeyRelease, QEvent::KeyPress}) {
            QKeyEvent event(type, key, Qt::NoModifier, QString(), true);
            QApplication::sendEvent(to, &event);
        }
    }

    QWidget window;
    KeyRecorder* mirror;
    // Declared after the window, so it is built after it and destroyed before it.
    KeyEquivalentRouter router{&window};
};

enum class Target { top, bottom, mirror };

struct RouteCase {
    const char* name;
    bool topDefault, topCancel, bottomDefault, bottomCancel;
    int key;
    Target expected;
};

class KeyEquivalentRouteTest : public KeyEquivalentRouterTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(KeyEquivalentRouteTest, TwoStackedOverlays) {
    const RouteCase& c = GetParam();
    // The later sibling is stacked higher, so the bottom overlay has to be built first.
    TestOverlay bottom(&window, c.bottomDefault, c.bottomCancel);
    TestOverlay top(&window, c.topDefault, c.topCancel);
    click(c.key);
    const bool escape = c.key == Qt::Key_Escape;
    auto clicks = [escape](const TestOverlay& overlay) { return escape ? overlay.cancelClicks : overlay.defaultClicks; };
    EXPECT_EQ(clicks(top), c.expected == Target::top ? 1 : 0);
    EXPECT_EQ(clicks(bottom), c.expected == Target::bottom ? 1 : 0);
    // The sum catches a click on the wrong kind of button: if Return clicked a cancel button, the
    // two checks above would not count it as such.
    EXPECT_EQ(top.defaultClicks + top.cancelClicks + bottom.defaultClicks + bottom.cancelClicks,
              c.expected == Target::mirror ? 0 : 1);
    // The mirror gets both the press and the release or neither, never half a key.
    const std::vector<KeyRecorder::Key> toMirror{{true, c.key, false}, {false, c.key, false}};
    EXPECT_EQ(mirror->keys, c.expected == Target::mirror ? toMirror : std::vector<KeyRecorder::Key>{});
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyEquivalentRouteTest,
    ::testing::Values(RouteCase{"ReturnToTheTopDefault", true, true, true, true, Qt::Key_Return, Target::top},
                      RouteCase{"EscapeToTheTopCancel", true, true, true, true, Qt::Key_Escape, Target::top},
                      RouteCase{"ReturnPassesAnOverlayWithoutDefault", false, true, true, true, Qt::Key_Return, Target::bottom},
                      RouteCase{"EscapePassesAnOverlayWithoutCancel", true, false, true, true, Qt::Key_Escape, Target::bottom},
                      RouteCase{"KeypadEnterIsReturn", true, false, false, false, Qt::Key_Enter, Target::top},
                      RouteCase{"ReturnWithNoDefaultReachesTheMirror", false, true, false, true, Qt::Key_Return, Target::mirror},
                      RouteCase{"EscapeWithNoCancelReachesTheMirror", true, false, true, false, Qt::Key_Escape, Target::mirror}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyEquivalentRouterTest, WithoutOverlaysKeysReachTheMirror) {
    click(Qt::Key_Return);
    click(Qt::Key_Escape);
    EXPECT_EQ(mirror->keys, (std::vector<KeyRecorder::Key>{{true, Qt::Key_Return, false},
                                                           {false, Qt::Key_Return, false},
                                                           {true, Qt::Key_Escape, false},
                                                           {false, Qt::Key_Escape, false}}));
}

TEST_F(KeyEquivalentRouterTest, HiddenOrDisabledButtonsAndHiddenOverlaysDoNotCount) {
    TestOverlay bottom(&window, true, true);
    TestOverlay top(&window, true, true);
    // One button is hidden and the other disabled, so Return and Escape each test a different
    // reason to pass over the top overlay.
    top.defaultButton->hide();
    top.cancelButton->setEnabled(false);
    click(Qt::Key_Return);
    click(Qt::Key_Escape);
    EXPECT_EQ(bottom.defaultClicks, 1);
    EXPECT_EQ(bottom.cancelClicks, 1);

    top.defaultButton->show();
    click(Qt::Key_Return);
    EXPECT_EQ(top.defaultClicks, 1);
    // The button itself was shown again above; hiding its overlay is enough to rule it out, and
    // Return falls to the bottom for its second click.
    top.overlay->hide();
    click(Qt::Key_Return);
    EXPECT_EQ(bottom.defaultClicks, 2);
    EXPECT_EQ(top.defaultClicks, 1);
    EXPECT_TRUE(mirror->keys.empty());
}

TEST_F(KeyEquivalentRouterTest, TheStackingOrderDecides) {
    TestOverlay first(&window, true, false);
    TestOverlay second(&window, true, false);
    // Undoes the order of creation, which had put `second` on top.
    first.overlay->raise();
    click(Qt::Key_Return);
    EXPECT_EQ(first.defaultClicks, 1);
    EXPECT_EQ(second.defaultClicks, 0);
    // Removed by its own default button, as the overlays do: the next Return finds the other.
    QObject::connect(first.defaultButton, &QPushButton::clicked, first.overlay, &QObject::deleteLater);
    click(Qt::Key_Return);
    // deleteLater() only posts the deletion, so the events have to run before the next Return.
    // From here on `first.overlay` and its buttons are gone and only the counters may be read.
    QTest::qWait(0);
    click(Qt::Key_Return);
    EXPECT_EQ(first.defaultClicks, 2);
    EXPECT_EQ(second.defaultClicks, 1);
}

TEST_F(KeyEquivalentRouterTest, KeysSentToAViewInsideAnOverlayAreRoutedToo) {
    TestOverlay overlay(&window, true, true);
    // Escape is sent to the default button, yet the cancel button is clicked: the key decides, not
    // the widget that receives it.
    press(Qt::Key_Escape, Qt::NoModifier, overlay.defaultButton);
    release(Qt::Key_Escape, Qt::NoModifier, overlay.defaultButton);
    EXPECT_EQ(overlay.cancelClicks, 1);
    EXPECT_EQ(overlay.defaultClicks, 0);
}

TEST_F(KeyEquivalentRouterTest, AReleaseFollowsItsPress) {
    // Pressed for the phone, released once an overlay is up: the release still goes to the phone.
    press(Qt::Key_Return);
    TestOverlay overlay(&window, true, true);
    release(Qt::Key_Return);
    EXPECT_EQ(overlay.defaultClicks, 0);
    EXPECT_EQ(mirror->keys, (std::vector<KeyRecorder::Key>{{true, Qt::Key_Return, false}, {false, Qt::Key_Return, false}}));

    // Pressed for a button, released once the overlay is gone: the mirror sees none of it, and
    // repeats in between click nothing more.
    mirror->keys.clear();
    press(Qt::Key_Escape);
    // The click comes with the press, before any release.
    EXPECT_EQ(overlay.cancelClicks, 1);
    autoRepeat(mirror, Qt::Key_Escape);
    autoRepeat(mirror, Qt::Key_Escape);
    // Without its overlay the release has no button left to go to; it must still be swallowed, or
    // the mirror would see a release without a press.
    overlay.overlay->hide();
    release(Qt::Key_Escape);
    EXPECT_EQ(overlay.cancelClicks, 1);
    EXPECT_TRUE(mirror->keys.empty());

    // The next press is routed afresh.
    click(Qt::Key_Escape);
    EXPECT_EQ(mirror->keys, (std::vector<KeyRecorder::Key>{{true, Qt::Key_Escape, false}, {false, Qt::Key_Escape, false}}));
}

TEST_F(KeyEquivalentRouterTest, RepeatsOfAKeyGoingToTheMirrorKeepGoingThere) {
    press(Qt::Key_Return);
    TestOverlay overlay(&window, true, true);
    autoRepeat(mirror, Qt::Key_Return);
    release(Qt::Key_Return);
    EXPECT_EQ(overlay.defaultClicks, 0);
    // Four keys: the press, the release and press of one repeat, and the final release.
    EXPECT_EQ(mirror->keys.size(), 4u);
}

TEST_F(KeyEquivalentRouterTest, ModifiedKeysAndOtherKeysAreLeftAlone) {
    TestOverlay overlay(&window, true, true);
    click(Qt::Key_Return, Qt::ShiftModifier);
    click(Qt::Key_Escape, Qt::ControlModifier);
    click(Qt::Key_Space);
    click(Qt::Key_A);
    EXPECT_EQ(overlay.defaultClicks + overlay.cancelClicks, 0);
    std::vector<int> pressed;
    for (const auto& key : mirror->keys) {
        // QTest also sends the modifier's own key events, which are left out here along with the
        // releases.
        if (key.press && key.key != Qt::Key_Shift && key.key != Qt::Key_Control) pressed.push_back(key.key);
    }
    EXPECT_EQ(pressed, (std::vector<int>{Qt::Key_Return, Qt::Key_Escape, Qt::Key_Space, Qt::Key_A}));
}

TEST_F(KeyEquivalentRouterTest, OtherWindowsAreLeftAlone) {
    TestOverlay overlay(&window, true, true);
    // A window of its own, without a parent, so it lies outside the one the router was given.
    KeyRecorder other;
    other.show();
    QTest::keyClick(&other, Qt::Key_Return);
    EXPECT_EQ(overlay.defaultClicks, 0);
    // The press and the release.
    EXPECT_EQ(other.keys.size(), 2u);
}

}  // namespace
}  // namespace tessaray
