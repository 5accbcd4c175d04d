#include "TessarayApp/Mirror/MirrorInput.h"

#include "RecordingPhoneInput.h"
#include "RecordingRecorder.h"

#include "ControlKit/KeyboardTranslator.h"
#include "ControlKit/TessaraySettings.h"
#include "TestSupport/EnvironmentScope.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/Pasteboard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

// A view whose picture fills 65535 × 65535 points, so a point in the view is the phone touch of
// the same coordinates.
class FakeView final : public MirrorInput::View {
public:
    Size viewSize() const override { return size; }
    Size videoSize() const override { return {}; }
    TouchMap::Mode touchMode() const override { return TouchMap::Mode::portrait; }
    bool isLiveResizing() const override { return liveResizing; }
    bool manualControlAllowed() const override { return allowed; }
    void takeFocus() override { calls.push_back("focus"); }
    void showIndicator(Point at, bool pressing) override {
        calls.push_back("show " + std::to_string(int(at.x)) + " " + std::to_string(int(at.y)) +
                        (pressing ? " pressing" : " released"));
    }
    void fadeIndicator(double afterSeconds) override { calls.push_back("fade " + std::to_string(afterSeconds)); }
    void hideIndicator() override { calls.push_back("hide"); }
    void beep() override { calls.push_back("beep"); }
    void showStatus(const std::string& message) override { calls.push_back("status " + message); }

    Size size{65535, 65535};
    bool liveResizing = false;
    bool allowed = true;
    std::vector<std::string> calls;
};

using Lines = std::vector<std::string>;

KeyEventFacts key(std::uint16_t code, std::string characters, std::uint8_t modifiers = 0) {
    return KeyEventFacts{code, characters, characters, modifiers, false};
}

class MirrorInputTest : public ::testing::Test {
protected:
    MirrorInputTest()
        : environment_({"TESSARAY_CAPTURE_FPS", "TESSARAY_KB_PHONE", "TESSARAY_KB_PASTE", "TESSARAY_LANDSCAPE",
                        "TESSARAY_HID_ORIENT", "TESSARAY_INPUT_SOURCE"}) {
        UserDefaults::setStandard(UserDefaults::inMemory());
        KeyboardTranslator::setLogSink([](const std::string&) {});
        TessaraySettings::setShowTouches(false);
        layout("us");
    }
    ~MirrorInputTest() override {
        input.reset();
        KeyboardTranslator::setLogSink({});
        UserDefaults::setStandard(nullptr);
    }

    void layout(const char* name) { environment_.set("TESSARAY_KB_PHONE", name); }
    void fps(int value) { environment_.set("TESSARAY_CAPTURE_FPS", std::to_string(value)); }
    std::string now() const { return std::to_string(clock.now()); }
    Lines takeSent() { return std::exchange(phone.sent, {}); }

    testing::EnvironmentScope environment_;
    VirtualClock clock;
    ManualExecutor mainQueue{clock};
    RecordingPhoneInput phone;
    RecordingRecorder recorder;
    FakeView view;
    std::unique_ptr<MirrorInput> input =
        std::make_unique<MirrorInput>(MirrorInput::Dependencies{phone, view, &recorder, clock, mainQueue});
};

TEST_F(MirrorInputTest, AShortClickIsHeldFromThePressTime) {
    const std::string pressedAt = now();
    input->mouseDown({100, 200});
    clock.advance(30ms);
    input->mouseUp({100, 200});

    EXPECT_EQ(phone.sent, (Lines{"contact 100 200", "held release 100 200 hold 140000 from " + pressedAt}));
    EXPECT_EQ(recorder.events, (Lines{"down 0.0015 0.0031", "up 0.0015 0.0031"}));
    EXPECT_FALSE(input->hasActiveTouch());
    EXPECT_EQ(view.calls, (Lines{"focus", "hide", "hide"}));
}

TEST_F(MirrorInputTest, AReleaseOutsideAUsablePictureGoesOutAtTheLastPoint) {
    const std::string pressedAt = now();
    input->mouseDown({100, 200});
    input->mouseDragged({300, 400});
    view.size = {1, 1};
    input->mouseUp({5, 5});
    EXPECT_EQ(phone.sent,
              (Lines{"contact 100 200", "contact 300 400", "held release 300 400 hold 140000 from " + pressedAt}));
    // Only the press reaches the recorder: the release has no picture coordinates.
    EXPECT_EQ(recorder.events, (Lines{"down 0.0015 0.0031"}));
}

TEST_F(MirrorInputTest, DragContactsAreThrottledByTheCaptureRateUnlessThePointerMovedFar) {
    struct Case {
        int fps;
        std::chrono::microseconds elapsed;
        int dx, dy;
        bool sent;
    };
    const Case cases[] = {
        {60, 10ms, 5, 5, false},   {60, 16'600us, 5, 5, false}, {60, 16'700us, 5, 5, true},
        {60, 10ms, 32, 32, true},  {60, 10ms, 63, 0, false},    {60, 10ms, 0, -64, true},
        {30, 10ms, 5, 5, false},   {30, 16'700us, 5, 5, true},  {120, 8'300us, 5, 5, false},
        {120, 8'400us, 5, 5, true}, {120, 1ms, 40, 24, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps, " + std::to_string(c.elapsed.count()) + " us, moved " +
                     std::to_string(c.dx) + "," + std::to_string(c.dy));
        fps(c.fps);
        input->mouseDown({1000, 1000});
        clock.advance(c.elapsed);
        takeSent();
        input->mouseDragged({1000.0 + c.dx, 1000.0 + c.dy});
        const Lines expected = c.sent ? Lines{"contact " + std::to_string(1000 + c.dx) + " " + std::to_string(1000 + c.dy)}
                                      : Lines{};
        EXPECT_EQ(takeSent(), expected);
        input->mouseUp({1000, 1000});
        clock.advance(1s);
    }
}

TEST_F(MirrorInputTest, ASkippedDragDoesNotMoveTheReferencePoint) {
    input->mouseDown({1000, 1000});
    input->mouseDragged({1040, 1000});  // 40 units within the interval: skipped
    input->mouseDragged({1070, 1000});  // 70 from the last contact sent
    EXPECT_EQ(phone.sent, (Lines{"contact 1000 1000", "contact 1070 1000"}));
}

TEST_F(MirrorInputTest, WheelLinesMoveTheFingerUpAndClampAtTheTop) {
    input->scrollWheel({{1000, 5000}, 0, 3, false});
    EXPECT_EQ(takeSent(), (Lines{"contact 1000 5000", "contact 1000 4880"}));
    input->scrollWheel({{1000, 5000}, -0.5, 1.99, false});  // 20 right, 79 up (truncated)
    EXPECT_EQ(takeSent(), (Lines{"contact 1020 4801"}));
    mainQueue.advance(1s);
    takeSent();

    input->scrollWheel({{1000, 50}, 0, 3, false});
    EXPECT_EQ(takeSent(), (Lines{"contact 1000 50", "contact 1000 0"}));
    input->scrollWheel({{1000, 50}, -2000, -2000, false});
    EXPECT_EQ(takeSent(), (Lines{"contact 65535 65535"}));
}

// A wheel notch must reach the phone as a drag, never as a contact released within the tap
// distance: the finger starts a notch's travel inside the edges and moves a whole notch.
TEST_F(MirrorInputTest, WheelNotchesDragAWholeNotchFromInsideTheEdges) {
    using Unit = MirrorInput::ScrollUnit;
    struct Case {
        const char* what;
        Point at;
        double deltaX, deltaY;
        Lines expected;
    };
    const std::vector<Case> cases{
        {"one notch in the middle", {30000, 30000}, 0, 1, {"contact 30000 30000", "contact 30000 25904"}},
        {"one notch down", {30000, 30000}, 0, -1, {"contact 30000 30000", "contact 30000 34096"}},
        {"at the top edge", {100, 10}, 0, 1, {"contact 4096 4096", "contact 4096 0"}},
        {"at the bottom edge, upwards", {65535, 65535}, 0, 1, {"contact 61439 61439", "contact 61439 57343"}},
        {"sideways", {30000, 30000}, -1, 0, {"contact 30000 30000", "contact 34096 30000"}},
    };
    for (const auto& c : cases) {
        input->scrollWheel({c.at, c.deltaX, c.deltaY, false, Unit::notches});
        mainQueue.advance(MirrorInput::scrollQuietTime);
        Lines expected = c.expected;
        expected.push_back("release " + expected.back().substr(8));
        EXPECT_EQ(takeSent(), expected) << c.what;
    }

    // A high-resolution wheel's eighths of a notch touch nothing until a whole notch has turned.
    for (int eighth = 0; eighth < 7; ++eighth) input->scrollWheel({{30000, 30000}, 0, 0.125, false, Unit::notches});
    EXPECT_TRUE(takeSent().empty());
    EXPECT_FALSE(input->hasActiveTouch());
    input->scrollWheel({{30000, 30000}, 0, 0.125, false, Unit::notches});
    input->scrollWheel({{30000, 30000}, 0, 0.125, false, Unit::notches});
    // The finger lands and stays there a moment, so that the phone sees where it landed; what
    // turned meanwhile moves it in one go.
    EXPECT_EQ(takeSent(), (Lines{"contact 30000 30000"}));
    mainQueue.advance(MirrorInput::wheelTouchDownHold);
    EXPECT_EQ(takeSent(), (Lines{"contact 30000 25392"}));
    input->scrollWheel({{30000, 30000}, 0, 0.125, false, Unit::notches});
    EXPECT_EQ(takeSent(), (Lines{"contact 30000 24880"}));
    mainQueue.advance(MirrorInput::scrollQuietTime);
    EXPECT_EQ(takeSent(), (Lines{"release 30000 24880"}));

    // Ended at once, it still moves before it lets go.
    input->scrollWheel({{30000, 30000}, 0, 1, true, Unit::notches});
    EXPECT_EQ(takeSent(), (Lines{"contact 30000 30000", "contact 30000 25904", "release 30000 25904"}));
    EXPECT_FALSE(mainQueue.hasPendingWork());
}

TEST_F(MirrorInputTest, AScrollTouchEndsAfterItsQuietTime) {
    input->scrollWheel({{1000, 5000}, 0, 1, false});
    mainQueue.advance(100ms);
    input->scrollWheel({{1000, 5000}, 0, 1, false});
    mainQueue.advance(139ms);
    EXPECT_EQ(takeSent(), (Lines{"contact 1000 5000", "contact 1000 4960", "contact 1000 4920"}));
    EXPECT_TRUE(input->hasActiveTouch());

    mainQueue.advance(1ms);
    EXPECT_EQ(takeSent(), (Lines{"release 1000 4920"}));
    EXPECT_FALSE(input->hasActiveTouch());
    EXPECT_EQ(recorder.events, (Lines{"down 0.0153 0.0763", "up 0.0153 0.0751"}));
    EXPECT_FALSE(mainQueue.hasPendingWork());
}

TEST_F(MirrorInputTest, AScrollEndPhaseReleasesAtOnce) {
    input->scrollWheel({{1000, 5000}, 0, 1, false});
    input->scrollWheel({{1000, 5000}, 0, 0, true});
    EXPECT_EQ(phone.sent, (Lines{"contact 1000 5000", "contact 1000 4960", "contact 1000 4960", "release 1000 4960"}));
    EXPECT_FALSE(mainQueue.hasPendingWork());
}

TEST_F(MirrorInputTest, AMouseDownEndsTheScrollTouchBeforeItsOwnTouch) {
    input->scrollWheel({{1000, 5000}, 0, 1, false});
    const std::string pressedAt = now();
    input->mouseDown({200, 300});
    EXPECT_FALSE(mainQueue.hasPendingWork());
    input->mouseUp({200, 300});
    EXPECT_EQ(phone.sent, (Lines{"contact 1000 5000", "contact 1000 4960", "release 1000 4960", "contact 200 300",
                                 "held release 200 300 hold 140000 from " + pressedAt}));
}

TEST_F(MirrorInputTest, TheWheelIsIgnoredDuringAMouseTouch) {
    input->mouseDown({200, 300});
    input->scrollWheel({{200, 300}, 0, 3, false});
    EXPECT_EQ(phone.sent, (Lines{"contact 200 300"}));
    EXPECT_FALSE(mainQueue.hasPendingWork());
}

TEST_F(MirrorInputTest, ARefusedGateBeepsOnPressesAndReleasesATouchInProgress) {
    view.allowed = false;
    input->mouseDown({100, 100});
    input->keyDown(key(0x00, "a"));
    EXPECT_EQ(view.calls, (Lines{"beep", "beep"}));
    EXPECT_TRUE(phone.sent.empty());

    view.allowed = true;
    input->mouseDown({100, 100});
    input->mouseDragged({400, 500});
    view.allowed = false;
    view.calls.clear();
    input->mouseDragged({900, 900});
    EXPECT_EQ(phone.sent, (Lines{"contact 100 100", "contact 400 500", "release 400 500"}));
    EXPECT_EQ(view.calls, (Lines{"hide"}));
    EXPECT_FALSE(input->hasActiveTouch());
    // The recorder heard the press only: a cancelled touch is not recorded.
    EXPECT_EQ(recorder.events, (Lines{"down 0.0015 0.0015"}));

    view.allowed = true;
    input->scrollWheel({{1000, 5000}, 0, 1, false});
    view.allowed = false;
    takeSent();
    input->scrollWheel({{1000, 5000}, 0, 1, false});
    EXPECT_EQ(takeSent(), (Lines{"release 1000 4960"}));
    EXPECT_FALSE(mainQueue.hasPendingWork());
}

TEST_F(MirrorInputTest, ALiveResizeIgnoresPressesAndCancelsDrags) {
    view.liveResizing = true;
    input->mouseDown({100, 100});
    EXPECT_TRUE(phone.sent.empty());
    view.liveResizing = false;
    input->mouseDown({100, 100});
    view.liveResizing = true;
    input->mouseDragged({200, 200});
    EXPECT_EQ(phone.sent, (Lines{"contact 100 100", "release 100 100"}));
}

TEST_F(MirrorInputTest, HeldKeysAreResetOnceBeforeAClick) {
    layout("physical");
    input->keyDown(key(0x00, "a"));
    input->keyDown(key(0x01, "s"));
    const std::string pressedAt = now();
    input->mouseDown({100, 100});
    input->mouseUp({100, 100});
    input->mouseDown({100, 100});
    input->keyUp(key(0x00, "a"));
    EXPECT_EQ(phone.sent, (Lines{"key down 04 mods 0", "key down 16 mods 0", "reset", "contact 100 100",
                                 "held release 100 100 hold 140000 from " + pressedAt, "contact 100 100"}));
}

TEST_F(MirrorInputTest, LosingFocusReleasesHeldKeys) {
    layout("physical");
    input->keyDown(key(0x00, "a"));
    input->focusLost();
    input->keyUp(key(0x00, "a"));
    EXPECT_EQ(phone.sent, (Lines{"key down 04 mods 0", "reset"}));
}

TEST_F(MirrorInputTest, PhysicalKeysGoByKeyCode) {
    layout("physical");
    struct Case {
        KeyEventFacts key;
        Lines sent;
        Lines recorded;
    };
    const Case cases[] = {
        {key(0x16, "6"), {"key down 23 mods 0", "key up 23 mods 0"}, {"key 23 mods 0 types 6"}},
        {key(0x2C, "/"), {"key down 38 mods 0", "key up 38 mods 0"}, {"key 38 mods 0 types /"}},
        // Command-C and Option-C are the C key with their modifier, and types no text.
        {key(0x08, "c", 8), {"key down 06 mods 8", "key up 06 mods 8"}, {"key 06 mods 8"}},
        {key(0x08, "c", 4), {"key down 06 mods 4", "key up 06 mods 4"}, {"key 06 mods 4"}},
        // Text the desktop delivers without a key of its own has no physical key: it is pasted.
        {{std::nullopt, "\u00EF", "\u00EF"}, {"key down 19 mods 8", "key up 19 mods 8", "reset"}, {"typed \u00EF"}},
        {key(0x24, "\r"), {"key down 28 mods 0", "key up 28 mods 0"}, {"key 28 mods 0"}},
        {key(0x7B, ""), {"key down 50 mods 0", "key up 50 mods 0"}, {"key 50 mods 0"}},
        // Bits beyond the four modifiers never reach the phone.
        {key(0x35, "\x1b", 0xF1), {"key down 29 mods 1", "key up 29 mods 1"}, {"key 29 mods 1"}},
        {key(0x3F, ""), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.characters);
        input->keyDown(c.key);
        input->keyUp(c.key);
        EXPECT_EQ(takeSent(), c.sent);
        EXPECT_EQ(std::exchange(recorder.events, {}), c.recorded);
    }
}

// Matching the desktop's keys on a phone set to the desktop's layout, a key goes by its position
// where the phone types there what the desktop's key does; elsewhere (AltGr's characters, signs
// the two layouts place apart) it types the desktop's character as a translating layout would.
TEST_F(MirrorInputTest, MatchedKeysTypeTheDesktopsCharacterWhereThePhonesKeyDiffers) {
    layout("physical");
    const auto facts = [](std::uint16_t code, const char* characters, const char* ignoringModifiers,
                          std::uint8_t modifiers = 0, const char* deadAccent = "") {
        KeyEventFacts key{code, characters, ignoringModifiers, modifiers, false};
        key.deadAccent = deadAccent;
        return key;
    };
    struct Case {
        const char* inputSource;
        KeyEventFacts key;
        Lines sent;
        Lines recorded;
    };
    const Case cases[] = {
        // The French "a" is the phone's too.
        {"com.apple.keylayout.French", facts(0x0C, "a", "a"), {"key down 14 mods 0", "key up 14 mods 0"},
         {"key 14 mods 0 types a"}},
        // The French PC's "-" is on the key where the phone's French layout has "§".
        {"com.apple.keylayout.French", facts(0x16, "-", "-"), {"key down 2E mods 0", "key up 2E mods 0"},
         {"key 2E mods 0 types -"}},
        // AltGr's "€": the phone's French layout has no key for it.
        {"com.apple.keylayout.French", facts(0x0E, "\u20AC", "e"), {"key down 19 mods 8", "key up 19 mods 8", "reset"},
         {"typed \u20AC"}},
        // The same dead key on both: the phone composes.
        {"com.apple.keylayout.French", facts(0x21, "", "", 0, "^"), {"key down 2F mods 0", "key up 2F mods 0"},
         {"key 2F mods 0"}},
        // A shortcut goes by its position.
        {"com.apple.keylayout.French", facts(0x0C, "a", "a", 8), {"key down 14 mods 8", "key up 14 mods 8"},
         {"key 14 mods 8"}},
        // AltGr's "@" is the German phone's Option-L.
        {"com.apple.keylayout.German", facts(0x0C, "@", "q"), {"key down 0F mods 4", "key up 0F mods 4"},
         {"key 0F mods 4 types @"}},
        // A desktop layout like none of the phone's: every key by its position.
        {"com.apple.keylayout.Swedish-Pro", facts(0x13, "@", "2"), {"key down 1F mods 0", "key up 1F mods 0"},
         {"key 1F mods 0 types 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.inputSource) + " " + c.key.characters);
        environment_.set("TESSARAY_INPUT_SOURCE", c.inputSource);
        input->keyDown(c.key);
        input->keyUp(c.key);
        EXPECT_EQ(takeSent(), c.sent);
        EXPECT_EQ(std::exchange(recorder.events, {}), c.recorded);
    }
}

TEST_F(MirrorInputTest, TranslatingLayoutsTypeTheCharacter) {
    struct Case {
        const char* layout;
        KeyEventFacts key;
        Lines sent;
        Lines recorded;
    };
    const Case cases[] = {
        {"us", key(0x35, "\x1b"), {"key down 29 mods 0", "key up 29 mods 0"}, {"key 29 mods 0"}},
        {"us", key(0x33, "\x7f"), {"key down 2A mods 0", "key up 2A mods 0"}, {"key 2A mods 0"}},
        {"us", key(0x24, "\r"), {"key down 28 mods 0", "key up 28 mods 0"}, {"key 28 mods 0"}},
        // The French "a" is the Q key; the physical key pressed does not matter.
        {"fr", key(0x00, "a"), {"key down 14 mods 0", "key up 14 mods 0"}, {"key 14 mods 0 types a"}},
        // Shift is in the character already.
        {"us", {0x00, "A", "A", 1, false}, {"key down 04 mods 1", "key up 04 mods 1"}, {"key 04 mods 1 types A"}},
        {"us", {0x12, "", "1", 0, false}, {"key down 1E mods 0", "key up 1E mods 0"}, {"key 1E mods 0 types 1"}},
        // A shortcut is the key of its character with the shortcut's modifiers, and types no
        // text: Command (the desktop's Ctrl), Control, and Option (Alt), which the phone keeps.
        {"us", key(0x08, "c", 8), {"key down 06 mods 8", "key up 06 mods 8"}, {"key 06 mods 8"}},
        {"fr", key(0x0C, "a", 8), {"key down 14 mods 8", "key up 14 mods 8"}, {"key 14 mods 8"}},
        {"us", {0x00, "A", "A", 9, false}, {"key down 04 mods 9", "key up 04 mods 9"}, {"key 04 mods 9"}},
        {"de", key(0x00, "a", 4), {"key down 04 mods 4", "key up 04 mods 4"}, {"key 04 mods 4"}},
        {"us", key(0x00, "a", 2), {"key down 04 mods 2", "key up 04 mods 2"}, {"key 04 mods 2"}},
        // A key with a meaning of its own keeps Shift.
        {"us", {0x30, "\t", "\t", 1, false}, {"key down 2B mods 1", "key up 2B mods 1"}, {"key 2B mods 1"}},
        // No character at all: the special table.
        {"us", key(0x7E, ""), {"key down 52 mods 0", "key up 52 mods 0"}, {"key 52 mods 0"}},
        // The function keys' private-use characters take the special table too.
        {"de", key(0x7E, "\xEF\x9C\x80"), {"key down 52 mods 0", "key up 52 mods 0"}, {"key 52 mods 0"}},
        {"us", key(0x7A, "\xEF\x9C\x84"), {"key down 3A mods 0", "key up 3A mods 0"}, {"key 3A mods 0"}},
        // A control character without a special usage sends nothing.
        {"us", key(0x3F, "\x01"), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.key.characters);
        layout(c.layout);
        input->keyDown(c.key);
        input->keyUp(c.key);
        EXPECT_EQ(takeSent(), c.sent);
        EXPECT_EQ(std::exchange(recorder.events, {}), c.recorded);
    }
}

TEST_F(MirrorInputTest, AnUntypableCharacterIsPastedAndItsReleaseSendsNothing) {
    const KeyEventFacts grin = key(0x00, "\xF0\x9F\x98\x80");
    input->keyDown(grin);
    input->keyUp(grin);
    EXPECT_EQ(phone.sent, (Lines{"key down 19 mods 8", "key up 19 mods 8", "reset"}));
    EXPECT_EQ(Pasteboard::general()->string(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(recorder.events, (Lines{"typed \xF0\x9F\x98\x80"}));

    environment_.set("TESSARAY_KB_PASTE", "off");
    takeSent();
    input->keyDown(grin);
    EXPECT_TRUE(phone.sent.empty());
    EXPECT_EQ(view.calls, (Lines{"status not typed: \xF0\x9F\x98\x80 \u00B7 pasting off"}));
}

// A pasteboard whose lends the test ends, as the phone's reads (or their absence) would.
class HeldLendPasteboard final : public Pasteboard {
public:
    void clearContents() override { text.reset(); }
    void setString(const std::string& value) override { text = value; }
    std::optional<std::string> string() const override { return text; }
    void lendString(const std::string& value, LendEnded ended) override {
        if (pending.empty()) before = text;
        lent.push_back(value);
        text = value;
        pending.push_back(std::move(ended));
    }
    // The user's copy comes back as the lend ends.
    void end(bool read) {
        auto ended = std::move(pending.front());
        pending.erase(pending.begin());
        text = before;
        ended(read);
    }

    std::optional<std::string> text;
    std::optional<std::string> before;
    std::vector<std::string> lent;
    std::vector<LendEnded> pending;
};

// A paste's lend ends before anything after it goes: the next letter is lent only once the phone
// has read the one before, and the keys and touches after a paste keep their place behind it. A
// lend that ends unread takes the pastes waiting behind it along, said on the status line; the
// keys among them still go, in order.
TEST_F(MirrorInputTest, PastesTakeTheirTurnAndTheInputAfterThemWaits) {
    const auto pasteboard = std::make_shared<HeldLendPasteboard>();
    Pasteboard::setGeneral(pasteboard);
    const Lines commandV{"key down 19 mods 8", "key up 19 mods 8", "reset"};
    const auto typeText = [&](const char* text) { input->keyDown(KeyEventFacts{std::nullopt, text, text, 0, false}); };

    for (const bool read : {true, false}) {
        SCOPED_TRACE(read ? "read" : "unread");
        typeText("é");
        typeText("a");
        typeText("ü");
        input->mouseDown({100, 200});
        typeText("ö");
        EXPECT_EQ(pasteboard->lent, (Lines{"é"}));
        EXPECT_EQ(takeSent(), commandV);

        pasteboard->end(read);
        mainQueue.runUntilIdle();
        if (read) {
            EXPECT_EQ(pasteboard->lent, (Lines{"é", "ü"}));
            EXPECT_EQ(takeSent(), (Lines{"key down 04 mods 0", "key up 04 mods 0", "key down 19 mods 8", "key up 19 mods 8",
                                         "reset"}));
            pasteboard->end(true);
            mainQueue.runUntilIdle();
            EXPECT_EQ(takeSent(), (Lines{"contact 100 200", "key down 19 mods 8", "key up 19 mods 8", "reset"}));
            EXPECT_EQ(pasteboard->lent, (Lines{"é", "ü", "ö"}));
            pasteboard->end(true);
            mainQueue.runUntilIdle();
            EXPECT_EQ(view.calls, (Lines{"focus", "hide"})) << "no status: every letter was typed";
        } else {
            EXPECT_EQ(pasteboard->lent, (Lines{"é"}));
            EXPECT_EQ(takeSent(), (Lines{"key down 04 mods 0", "key up 04 mods 0", "contact 100 200"}));
            EXPECT_EQ(view.calls.back(), "status not typed: éüö · the phone did not read the paste");
        }
        EXPECT_TRUE(pasteboard->pending.empty());
        input->mouseUp({100, 200});
        takeSent();
        pasteboard->lent.clear();
        view.calls.clear();
    }
    Pasteboard::setGeneral(nullptr);
}

// The clipboard command pastes the user's copy in its turn: behind a letter still lent, it waits
// for that lend to end rather than paste the letter again.
TEST_F(MirrorInputTest, TheClipboardPasteWaitsForTheLetterLentBeforeIt) {
    const auto pasteboard = std::make_shared<HeldLendPasteboard>();
    Pasteboard::setGeneral(pasteboard);
    pasteboard->text = "the user's copy";
    input->keyDown(KeyEventFacts{std::nullopt, "\u00E9", "\u00E9", 0, false});
    std::vector<std::optional<std::string>> pasted;
    input->pasteClipboard([&](const std::optional<std::string>& text) { pasted.push_back(text); });
    EXPECT_TRUE(pasted.empty());
    pasteboard->end(true);
    mainQueue.runUntilIdle();
    EXPECT_EQ(pasted, (std::vector<std::optional<std::string>>{"the user's copy"}));
    EXPECT_EQ(pasteboard->lent, (Lines{"\u00E9", "the user's copy"}));
    // Unread, it is not named on the status line: it is the user's.
    pasteboard->end(false);
    mainQueue.runUntilIdle();
    EXPECT_TRUE(view.calls.empty()) << ::testing::PrintToString(view.calls);

    pasteboard->text.reset();
    input->pasteClipboard([&](const std::optional<std::string>& text) { pasted.push_back(text); });
    EXPECT_EQ(pasted.back(), std::nullopt);
    Pasteboard::setGeneral(nullptr);
}

// A dead key sends nothing by itself; with the key after it, it types the accented letter (by the
// phone's dead key and letter where its layout has them), the accent itself before a space, or the
// accent and then the key. Text the desktop delivers without a key goes the same way.
TEST_F(MirrorInputTest, DeadKeysAndKeylessTextTypeWhatTheDesktopComposed) {
    const auto dead = [](std::uint16_t code, const char* accent, std::uint8_t modifiers = 0) {
        KeyEventFacts facts{code, "", "", modifiers, false};
        facts.deadAccent = accent;
        return facts;
    };
    const auto keyless = [](const char* text) { return KeyEventFacts{std::nullopt, text, text, 0, false}; };
    // A key with its desktop keysym, as the Compose key's sequence reads it.
    const auto sym = [](KeyEventFacts facts, std::uint32_t keysym) {
        facts.keysym = keysym;
        return facts;
    };
    const KeyEventFacts composeKey = sym(KeyEventFacts{std::nullopt, "", "", 0, false}, 0xff20);
    const auto strokes = [](std::initializer_list<std::pair<int, int>> chords) {
        Lines lines;
        for (const auto& [usage, mods] : chords) {
            lines.push_back("key down " + hex(usage) + " mods " + std::to_string(mods));
            lines.push_back("key up " + hex(usage) + " mods " + std::to_string(mods));
        }
        return lines;
    };
    struct Case {
        const char* layout;
        std::vector<KeyEventFacts> keys;
        Lines sent;
        Lines recorded;
    };
    const Case cases[] = {
        {"fr", {dead(0x21, "^"), key(0x0E, "e")}, strokes({{0x2F, 0}, {0x08, 0}}), {"typed \u00EA"}},
        {"fr", {dead(0x21, "\u00A8", 1), key(0x0E, "e")}, strokes({{0x2F, 1}, {0x08, 0}}), {"typed \u00EB"}},
        {"fr", {dead(0x21, "^"), {0x0E, "E", "E", 1, false}}, strokes({{0x2F, 0}, {0x08, 1}}), {"typed \u00CA"}},
        {"de", {dead(0x32, "^"), key(0x00, "a")}, strokes({{0x35, 0}, {0x04, 0}}), {"typed \u00E2"}},
        {"de", {dead(0x18, "\u00B4"), key(0x0E, "e")}, strokes({{0x2E, 0}, {0x08, 0}}), {"typed \u00E9"}},
        // The lone accent: by the dead key and space.
        {"fr", {dead(0x21, "^"), key(0x31, " ")}, strokes({{0x2F, 0}, {0x2C, 0}}), {"typed ^"}},
        {"fr", {dead(0x21, "^"), dead(0x21, "^")}, strokes({{0x2F, 0}, {0x2C, 0}}), {"typed ^"}},
        // A letter the accent does not go on follows it.
        {"fr", {dead(0x21, "^"), key(0x0F, "r")}, strokes({{0x2F, 0}, {0x2C, 0}, {0x15, 0}}), {"typed ^r"}},
        // Before a key that types no text the accent stands alone; the key is held as usual.
        {"fr", {dead(0x21, "^"), key(0x24, "\r")}, Lines{"key down 2F mods 0", "key up 2F mods 0", "key down 2C mods 0",
                                                           "key up 2C mods 0", "key down 28 mods 0", "key up 28 mods 0"},
         {"typed ^", "key 28 mods 0"}},
        // No dead accent on a US phone: the accented letter is pasted.
        {"us", {dead(0x27, "\u00B4"), key(0x0E, "e")}, Lines{"key down 19 mods 8", "key up 19 mods 8", "reset"},
         {"typed \u00E9"}},
        {"us", {keyless("\u00EF")}, Lines{"key down 19 mods 8", "key up 19 mods 8", "reset"}, {"typed \u00EF"}},
        {"fr", {keyless("\u00EA")}, strokes({{0x2F, 0}, {0x08, 0}}), {"typed \u00EA"}},
        // The Compose key's sequence types what the desktop's table makes of it (the C locale's
        // table); a key that no sequence goes on types as itself.
        {"fr", {composeKey, sym(key(0x15, "'"), 0x27), sym(key(0x0E, "e"), 0x65)}, strokes({{0x1F, 0}}), {"typed \u00E9"}},
        {"us", {composeKey, sym(key(0x1F, "o"), 0x6f), sym(key(0x2C, "/"), 0x2f)},
         Lines{"key down 19 mods 8", "key up 19 mods 8", "reset"}, {"typed \u00F8"}},
        {"fr", {composeKey, sym(key(0x24, "\r"), 0xff0d)}, Lines{"key down 28 mods 0", "key up 28 mods 0"},
         {"key 28 mods 0"}},
        // An input method's text: the keys the phone has, the rest pasted in one piece.
        {"fr", {keyless("a\u65E5\u672Cb")},
         Lines{"key down 14 mods 0", "key up 14 mods 0", "key down 19 mods 8", "key up 19 mods 8", "reset",
               "key down 05 mods 0", "key up 05 mods 0"},
         {"typed a\u65E5\u672Cb"}},
        // A dead accent and then keyless text: the accent goes on its first letter.
        {"fr", {dead(0x21, "^"), keyless("ok")}, strokes({{0x2F, 0}, {0x12, 0}, {0x0E, 0}}), {"typed \u00F4k"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.recorded.front());
        layout(c.layout);
        for (const auto& each : c.keys) {
            input->keyDown(each);
            input->keyUp(each);
        }
        EXPECT_EQ(takeSent(), c.sent);
        EXPECT_EQ(std::exchange(recorder.events, {}), c.recorded);
    }
    EXPECT_EQ(Pasteboard::general()->string(), "\u65E5\u672C");
}

// Whether or not a key is held, a click or a lost focus ends what waits for the next key: the
// key after it types itself.
TEST_F(MirrorInputTest, AClickOrLostFocusEndsADeadAccentsWaitAndAComposeSequence) {
    layout("fr");
    KeyEventFacts circumflex{0x21, "", "", 0, false};
    circumflex.deadAccent = "^";
    KeyEventFacts compose{std::nullopt, "", "", 0, false};
    compose.keysym = 0xff20;
    KeyEventFacts a = key(0x00, "q");
    a.keysym = 0x71;
    KeyEventFacts e = key(0x0E, "e");
    e.keysym = 0x65;
    const auto click = [&] {
        input->mouseDown({100, 100});
        input->mouseUp({100, 100});
    };
    const auto loseFocus = [&] { input->focusLost(); };
    struct Case {
        const char* name;
        const KeyEventFacts* waiting;
        bool keyHeld;
        std::function<void()> end;
    };
    for (const Case& c : {Case{"accent, click", &circumflex, false, click}, Case{"accent, focus", &circumflex, false, loseFocus},
                          Case{"compose, click", &compose, false, click}, Case{"compose, focus", &compose, false, loseFocus},
                          Case{"compose, key held, click", &compose, true, click}}) {
        SCOPED_TRACE(c.name);
        if (c.keyHeld) input->keyDown(a);
        input->keyDown(*c.waiting);
        c.end();
        takeSent();
        input->keyDown(e);
        input->keyUp(e);
        EXPECT_EQ(takeSent(), (Lines{"key down 08 mods 0", "key up 08 mods 0"}));
        input->focusLost();
    }
}

TEST_F(MirrorInputTest, RepeatsAreIgnoredAndAReleaseNeedsNoGate) {
    layout("physical");
    KeyEventFacts a = key(0x00, "a");
    input->keyDown(a);
    a.isRepeat = true;
    input->keyDown(a);
    input->keyUp(a);
    a.isRepeat = false;
    view.allowed = false;
    input->keyUp(a);
    EXPECT_EQ(phone.sent, (Lines{"key down 04 mods 0", "key up 04 mods 0"}));
}

TEST_F(MirrorInputTest, TheIndicatorFollowsTheMouseWhenTouchesAreShown) {
    TessaraySettings::setShowTouches(true);
    input->mouseDown({100, 200});
    input->mouseDragged({300, 400});
    input->mouseUp({300, 400});
    EXPECT_EQ(view.calls, (Lines{"focus", "show 100 200 pressing", "show 300 400 pressing", "show 300 400 released",
                                 "fade 0.150000"}));
    view.calls.clear();
    input->scrollWheel({{1000, 5000}, 0, 1, true});
    EXPECT_TRUE(view.calls.empty());
}

TEST_F(MirrorInputTest, WithoutARecorderInputStillGoesOut) {
    input = std::make_unique<MirrorInput>(MirrorInput::Dependencies{phone, view, nullptr, clock, mainQueue});
    const std::string pressedAt = now();
    input->mouseDown({100, 100});
    input->mouseUp({100, 100});
    input->scrollWheel({{1000, 5000}, 0, 1, true});
    input->keyDown(key(0x35, "\x1b"));
    EXPECT_EQ(phone.sent, (Lines{"contact 100 100", "held release 100 100 hold 140000 from " + pressedAt,
                                 "contact 1000 5000", "contact 1000 4960", "release 1000 4960", "key down 29 mods 0"}));
}

TEST_F(MirrorInputTest, APendingScrollReleaseDiesWithTheInput) {
    input->scrollWheel({{1000, 5000}, 0, 1, false});
    input.reset();
    EXPECT_FALSE(mainQueue.hasPendingWork());
}

}  // namespace
}  // namespace tessaray
