/*
 * Runs the ready-made phone scripts (going home, opening an app, clearing a field, sleeping) on a
 * virtual phone and checks what they send and when they end. The phone's control records each call
 * as text with its time, and its clock is advanced by the tests, so an end time can be compared to
 * the nanosecond. A test either runs a script to its end or starts it, advances the clock part
 * way, cancels and finishes it. The fixture puts the phone's keyboard on the US layout, on which
 * the expected key numbers depend.
 */
#include "TessarayApp/Workflows/LocalAPIMacros.h"
#include "TestSupport/EnvironmentScope.h"
#include "WorkflowTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace tessaray {
namespace {

using ::testing::ElementsAre;
using testing::VirtualPhone;
using Mode = TouchMap::Mode;

class MacrosTest : public ::testing::Test {
protected:
    testing::EnvironmentScope environment{{"TESSARAY_KB_PASTE"}};
    void SetUp() override { environment.set("TESSARAY_KB_PHONE", std::string("us")); }
};

// The contacts sent before each release, one entry per touch path.
std::vector<std::size_t> contactsPerPath(const testing::RecordingControl& control) {
    // The count starts again at each release, so contacts still open when the recording ends are
    // left out: contact, contact, release, contact gives one entry, 2.
    std::vector<std::size_t> paths;
    std::size_t contacts = 0;
    for (const auto& call : control.calls) {
        if (call.what.rfind("contact ", 0) == 0) ++contacts;
        if (call.what.rfind("release ", 0) == 0) {
            paths.push_back(contacts);
            contacts = 0;
        }
    }
    return paths;
}

TEST_F(MacrosTest, GoHome) {
    VirtualPhone phone;
    phone.runToEnd(LocalAPIMacros::goHome(phone.control, Mode::portrait));
    // Each swipe: its starting contact and ms ÷ 16 points.
    EXPECT_THAT(contactsPerPath(*phone.control), ElementsAre(1 + 26, 1 + 23));
    // The reset is checked as the first name, which is why the tap is looked up at index 1.
    EXPECT_EQ(phone.control->names().front(), "reset");
    EXPECT_EQ(phone.control->calls[1].what, "tap 60292,4587");
    EXPECT_EQ(phone.control->countOf("button home press"), 1u);
    // tap 240, 150, swipe + 200, 550, button 180, 450, swipe + 200, 800; each swipe's points are
    // its length ÷ their count apart, in whole nanoseconds.
    const std::uint64_t swipes = 420'000'000 / 26 * 26 + 380'000'000 / 23 * 23;
    EXPECT_EQ(phone.endedAt(), (240 + 150 + 200 + 550 + 180 + 450 + 200 + 800) * 1'000'000ull + swipes);
}

TEST_F(MacrosTest, TapsAreRotatedLikeAnyStep) {
    // One spot on the screen, 0.5 across and 0.82 down, seen in two orientations. With the home
    // side right, the distance down becomes 1 - 0.82 = 0.18 across, which is 11796 of 65535, and
    // the half across becomes the half down.
    for (const auto& [mode, tap] : {std::pair{Mode::portrait, "tap 32767,53738"},
                                    std::pair{Mode::landscapeRight, "tap 11796,32767"}}) {
        VirtualPhone phone;
        phone.runToEnd(LocalAPIMacros::openSpotlight(phone.control, mode, false));
        EXPECT_THAT(phone.control->names(), ElementsAre("reset", tap));
        // The tap step takes 240 ms with its settling; the script then pauses 1200 ms.
        EXPECT_EQ(phone.endedAt(), (240 + 1200) * 1'000'000ull);
    }
}

TEST_F(MacrosTest, ClearFieldClampsItsBackspaces) {
    struct Case {
        std::int64_t asked;
        std::size_t sent;
    };
    // Counts are held between 0 and 20. The largest 64-bit number shows that the limit applies
    // before the count is used for anything that grows with it.
    for (const Case c : {Case{-3, 0}, Case{0, 0}, Case{7, 7}, Case{50, 20}, Case{std::numeric_limits<std::int64_t>::max(), 20}}) {
        VirtualPhone phone;
        phone.runToEnd(LocalAPIMacros::clearField(phone.control, c.asked));
        EXPECT_EQ(phone.control->countOf("down 42"), c.sent) << c.asked;
        EXPECT_EQ(phone.control->countOf("up 42"), c.sent) << c.asked;
        EXPECT_EQ(phone.control->names().front(), "reset");
        EXPECT_EQ(phone.control->calls[1].what, "down 156");
        // Each Backspace costs 80 ms on top of a fixed 395 ms: seven end at 955 ms, twenty at 1995
        // ms.
        EXPECT_EQ(phone.endedAt(), (50 + 45 + 120 + 80 * c.sent + 180) * 1'000'000ull) << c.asked;
    }
}

TEST_F(MacrosTest, OpenAppBackspaces) {
    struct Case {
        const char* name;
        std::size_t plain;
        std::size_t cancellable;
    };
    // The plain form sends 12 Backspaces whatever the name; the cancellable one sends the name's
    // length, held between 12 and 20. "Calculator Plus" has 15 characters, the long name 25, so it
    // stops at 20. The flag with the combining accent takes 15 bytes but fewer than 12 characters,
    // so a length counted in bytes would wrongly send 15.
    for (const Case c : {Case{"Maps", 12, 12}, Case{"Calculator Plus", 12, 15},
                         Case{"An App With A Long Name!!", 12, 20}, Case{"\U0001F1EB\U0001F1F7 Cafe\u0301", 12, 12}}) {
        VirtualPhone plain;
        plain.runToEnd(LocalAPIMacros::openApp(c.name, plain.control, Mode::portrait));
        EXPECT_EQ(plain.control->countOf("down 42"), c.plain) << c.name;
        EXPECT_EQ(plain.control->countOf("down 40"), 1u) << c.name;
        VirtualPhone cancellable;
        cancellable.runToEnd(LocalAPIMacros::openAppCancellable(c.name, cancellable.control, Mode::portrait));
        EXPECT_EQ(cancellable.control->countOf("down 42"), c.cancellable) << c.name;
        EXPECT_EQ(cancellable.control->countOf("down 40"), 1u) << c.name;
    }
}

TEST_F(MacrosTest, OpenAppTypesTheTrimmedNameAndEndsWithReturn) {
    VirtualPhone phone;
    phone.runToEnd(LocalAPIMacros::openApp(" \tMa\n", phone.control, Mode::portrait));
    // A local copy, so that begin, end and the iterator found all belong to the same vector.
    const auto names = phone.control->names();
    const auto typed = std::find(names.begin(), names.end(), "down 16 M mods 1");
    // Has to stop the test here, as the next lines read past the found position.
    ASSERT_NE(typed, names.end());
    EXPECT_EQ(*(typed + 1), "up 16 M mods 1");
    EXPECT_EQ(*(typed + 2), "down 4 a");
    // The Return goes out as a full key step without modifiers: a reset before the key and another
    // after it.
    EXPECT_THAT(std::vector<std::string>(names.end() - 4, names.end()),
                ElementsAre("reset", "down 40", "up 40", "reset"));
}

TEST_F(MacrosTest, EmptyNamesSendNothing) {
    for (const bool cancellable : {false, true}) {
        VirtualPhone phone;
        // A name of nothing but white space is empty once trimmed. Both forms then end at time 0,
        // before even the first reset, and without an error.
        auto handle = phone.runToEnd(cancellable ? LocalAPIMacros::openAppCancellable(" \n\t ", phone.control, Mode::portrait)
                                                 : LocalAPIMacros::openApp(" \n\t ", phone.control, Mode::portrait));
        EXPECT_NO_THROW(handle.get());
        EXPECT_TRUE(phone.control->calls.empty());
        EXPECT_EQ(phone.endedAt(), 0u);
    }
}

// Both the agent's form and the open script asked to be cancellable.
TEST_F(MacrosTest, CancellingACancellableOpenAppWhileTypingLiftsTheKeyAndNeverSendsReturn) {
    for (const bool agents : {true, false}) {
        SCOPED_TRACE(agents ? "openAppCancellable" : "openApp, cancellable");
        VirtualPhone phone;
        auto handle = phone.start(agents ? LocalAPIMacros::openAppCancellable("Maps", phone.control, Mode::portrait)
                                         : LocalAPIMacros::openApp("Maps", phone.control, Mode::portrait, true));
        // Advances one millisecond at a time to stop right after the press of M. The check for a
        // finished script keeps the loop from running forever if that key is not sent.
        while (phone.control->countOf("down 16 M mods 1") == 0 && !handle.isDone())
            phone.executor.advance(std::chrono::milliseconds(1));
        phone.executor.advance(std::chrono::milliseconds(10));  // inside the 45 ms hold
        handle.cancel();
        phone.finish(handle);
        EXPECT_TRUE(testing::endedCancelled(handle));
        // The key goes up with the same modifiers it went down with, and nothing follows it.
        EXPECT_EQ(phone.control->names().back(), "up 16 M mods 1");
        EXPECT_EQ(phone.control->countOf("down 40"), 0u);
    }
}

// Cut inside a Backspace's hold, the cancellable script still lets the key go, and sends no more.
TEST_F(MacrosTest, CancellingTheCancellableOpenAppInsideAKeysHoldReleasesTheKey) {
    VirtualPhone phone;
    auto handle = phone.start(LocalAPIMacros::openApp("Maps", phone.control, Mode::portrait, true));
    while (phone.control->countOf("down 42") < 3 && !handle.isDone()) phone.executor.advance(std::chrono::milliseconds(1));
    // The loop ends within a millisecond of the third press, so the key is still down here.
    handle.cancel();
    phone.finish(handle);
    EXPECT_TRUE(testing::endedCancelled(handle));
    EXPECT_EQ(phone.control->names().back(), "up 42");
    EXPECT_EQ(phone.control->countOf("down 42"), 3u);
    EXPECT_EQ(phone.control->countOf("down 16 M mods 1"), 0u);
}

TEST_F(MacrosTest, CancellingThePlainFormOnlyShortensItsPauses) {
    // An uninterrupted run supplies the calls to compare with; only names are compared, since the
    // cancelled run sends the later ones at other times.
    VirtualPhone reference;
    reference.runToEnd(LocalAPIMacros::openApp("Maps", reference.control, Mode::portrait));
    VirtualPhone phone;
    auto handle = phone.runFor(LocalAPIMacros::openApp("Maps", phone.control, Mode::portrait), 500);
    handle.cancel();
    phone.finish(handle);
    EXPECT_NO_THROW(handle.get());
    EXPECT_EQ(phone.control->names(), reference.control->names());
    // After the cancel at 500 ms the remaining pauses take no time, so the rest goes out at that
    // same moment.
    EXPECT_EQ(phone.endedAt(), 500'000'000u);
}

TEST_F(MacrosTest, CancellingGoHomeCancellableStopsAtOnce) {
    VirtualPhone phone;
    // The tap step ends at 240 ms and the pause after it at 390 ms, so 300 ms falls between them.
    auto handle = phone.runFor(LocalAPIMacros::goHomeCancellable(phone.control, Mode::portrait), 300);
    handle.cancel();
    phone.finish(handle);
    EXPECT_TRUE(testing::endedCancelled(handle));
    // Cut in the pause after the tap: nothing more was sent.
    EXPECT_THAT(phone.control->names(), ElementsAre("reset", "tap 60292,4587"));
}

TEST_F(MacrosTest, SleepMs) {
    struct Case {
        std::int64_t ms;
        std::uint64_t lastsMs;
    };
    // Lengths are held between 0 and 60 seconds, so a negative sleep ends at once.
    for (const Case c : {Case{0, 0}, Case{-5, 0}, Case{250, 250}, Case{std::numeric_limits<std::int64_t>::max(), 60'000}}) {
        VirtualPhone phone;
        phone.runToEnd(LocalAPIMacros::sleepMs(c.ms));
        EXPECT_EQ(phone.endedAt(), c.lastsMs * 1'000'000) << c.ms;
    }
    VirtualPhone phone;
    auto handle = phone.runFor(LocalAPIMacros::sleepMs(1000), 100);
    handle.cancel();
    phone.finish(handle);
    // A cancelled sleep ends early but normally, unlike the cancellable scripts, which end as
    // cancelled.
    EXPECT_NO_THROW(handle.get());
    EXPECT_EQ(phone.endedAt(), 100'000'000u);
}

}  // namespace
}  // namespace tessaray
