/*
 * Runs single JSON viewer commands through LocalAPIViewerCommands::run on a virtual clock and
 * compares what comes out with exact call texts. Touches, taps, swipes and keys end up in a
 * recording input, while buttons, typing and home go to the fake phone, whose steps are read from
 * a PhoneRecord. The fixture's slots decide whether a control client is there, how points are
 * rotated and whether manual input is allowed, and the tests flip plain fields to change those
 * answers. Nothing paced moves on until a test advances the clock.
 */
#include "LocalAPITestSupport.h"
#include "RecordingViewerInput.h"
#include "TessarayApp/LocalAPI/LocalAPIFrameFanout.h"
#include "TessarayApp/LocalAPI/LocalAPIViewerCommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Holds the surroundings of one command. The slots and factories capture `this`, so they read the
// fields at the time of the call, and a test can change `mode`, `connected` or `exclusiveOwner`
// between commands without setting the slots again.
class LocalAPIViewerCommandsTest : public ::testing::Test {
protected:
    LocalAPIViewerCommandsTest() {
        slots.controlProvider = [this] { return connected ? control : nullptr; };
        slots.touchModeProvider = [this] { return mode; };
        slots.allowsManualInput = [this] { return !exclusiveOwner; };
    }

    // Takes one command to its end or to its first pause. The clock stays where it is, so a swipe
    // is still suspended when this returns and needs main.advance to go on.
    void run(const std::string& command) {
        spawnDetached(main, LocalAPIViewerCommands::run(nlohmann::json::parse(command), slots, inputFactory,
                                                        testing::fakePhoneFactory(record), frames));
        main.runUntilIdle();
    }
    // The direct calls and the step executor's, in that order.
    Strings calls() {
        // The two recorders share no order: a phone step that ran first is still listed after each
        // direct call. Expectations must be written that way round.
        Strings all = input->texts();
        for (const auto& call : record->snapshot()) all.push_back("phone " + call);
        return all;
    }

    // Must stay ahead of `main` and `input`, which are built from it: members are initialised in
    // the order they are declared.
    VirtualClock clock;
    ManualExecutor main{clock};
    LocalAPISlots slots;
    LocalAPIFrameFanout frames;
    std::shared_ptr<ControlClient> control = testing::idleControlClient();
    std::shared_ptr<testing::RecordingViewerInput> input = std::make_shared<testing::RecordingViewerInput>(clock);
    // Gives the same recorder for each command, so calls from several commands, even overlapping
    // ones, land in one list.
    LocalAPIViewerInputFactory inputFactory = [this](std::shared_ptr<ControlClient>) { return input; };
    std::shared_ptr<testing::PhoneRecord> record = std::make_shared<testing::PhoneRecord>();
    TouchMap::Mode mode = TouchMap::Mode::portrait;
    bool connected = true;
    bool exclusiveOwner = false;
};

TEST_F(LocalAPIViewerCommandsTest, EachActionWithItsFieldsAndDefaults) {
    // One reading serves all the cases, as nothing here advances the clock.
    const std::string now = std::to_string(clock.now());
    struct Case {
        std::string command;
        Strings calls;
        TouchMap::Mode mode = TouchMap::Mode::portrait;
    };
    // Coordinates scale by 65535 and are cut to whole numbers: 0.25 gives 16383, an absent or
    // non-numeric one counts as 0.5 and gives 32767, and -3 and 7 are clamped to 0 and 65535.
    // Out-of-range key fields depend on direction: a press with usage 65536 or mods 256 is
    // dropped, whereas a key-up still goes out with the bad field read as 0, so that no key stays
    // held. Text of 512 characters passes, 513 is dropped whole.
    const Case cases[] = {
        {R"({"action":"touch"})", {"contact 32767 32767"}},
        {R"({"action":"touch","type":"release","x":0,"y":1})", {"release 0 65535"}},
        {R"({"action":"touch","x":"0.1","y":true})", {"contact 32767 32767"}},
        {R"({"action":"touch","x":-3,"y":7})", {"contact 0 65535"}},
        {R"({"action":"tap","x":0.25,"y":0.75})", {"tap 16383 16383"}, TouchMap::Mode::landscapeRight},
        {R"({"action":"tap","x":0.25,"y":0.75})", {"tap 49151 49151"}, TouchMap::Mode::landscapeLeft},
        {R"({"action":"tap","x":0.25,"y":0.75})", {"tap 16383 49151"}, TouchMap::Mode::buffer},
        {R"({"action":"release_touch","x":0.5,"y":0.5,"pressedAt":123456789})", {"releaseTouch 32767 32767 140000 123456789"}},
        {R"({"action":"release_touch"})", {"releaseTouch 32767 32767 140000 " + now}},
        {R"({"action":"release_touch","pressedAt":-5})", {"releaseTouch 32767 32767 140000 " + now}},
        // A release always goes out: what it cannot use reads as absent.
        {R"({"action":"release_touch","pressedAt":1e30})", {"releaseTouch 32767 32767 140000 " + now}},
        {R"({"action":"release_touch","pressedAt":18446744073709551615})", {"releaseTouch 32767 32767 140000 " + now}},
        {R"({"action":"key","down":false,"usage":4,"mods":300})", {"up 4 '' 0"}},
        {R"({"action":"key","down":false,"usage":225,"mods":-1})", {"up 225 '' 0"}},
        {R"({"action":"key","down":false,"usage":70000,"char":"a"})", {"up 0 'a' 0"}},
        {R"({"action":"key","usage":4,"mods":2})", {"down 4 '' 2"}},
        {R"({"action":"key","down":false,"char":"a"})", {"up 0 'a' 0"}},
        {R"({"action":"key","usage":65536})", {}},
        {R"({"action":"key","mods":256})", {}},
        {R"({"action":"key_reset"})", {"keyboardReset"}},
        {R"({"action":"button"})", {"phone button home"}},
        {R"({"action":"button","name":"lock"})", {"phone button lock"}},
        // A name the engine has no button for is dropped, as the routes refuse it.
        {R"({"action":"button","name":"power"})", {}},
        {R"({"action":"type","text":"hi"})", {"phone type hi reset"}},
        {R"({"action":"type"})", {"phone type  reset"}},
        {R"({"action":"type","text":")" + std::string(512, 'a') + R"("})", {"phone type " + std::string(512, 'a') + " reset"}},
        {R"({"action":"type","text":")" + std::string(513, 'a') + R"("})", {}},
        {R"({"action":"home"})", {"phone home"}},
        {R"({"action":"swipe","ms":10001})", {}},
        {R"({"action":"dance"})", {}},
        {R"({"x":0.5})", {}},
        {R"({"action":7})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        mode = c.mode;
        // Both records are emptied, since calls() joins them and would otherwise carry over the
        // case before.
        input->clear();
        record->calls.clear();
        run(c.command);
        EXPECT_EQ(calls(), c.calls);
        // Work left behind here would run during the next case and add to its calls.
        EXPECT_FALSE(main.hasPendingWork());
    }
}

TEST_F(LocalAPIViewerCommandsTest, ASwipePacesItsPointsOnTheClock) {
    const std::uint64_t start = clock.now();
    spawnDetached(main, LocalAPIViewerCommands::run(nlohmann::json::parse(R"({"action":"swipe"})"), slots, inputFactory,
                                                    testing::fakePhoneFactory(record), frames));
    main.runUntilIdle();
    // A touch from another command interleaves with the swipe's pauses.
    run(R"({"action":"key","usage":40})");
    main.advance(1s);
    const auto made = input->calls();
    // 13 contacts, the key press and the release.
    ASSERT_EQ(made.size(), 15u);
    // Nanoseconds: a twelfth of 200 ms, rounded down.
    constexpr std::uint64_t pause = 16'666'666;
    EXPECT_EQ(made[0], (testing::StampedCalls::Call{"contact 32767 52428", start}));
    // The first step follows the starting contact without a pause. Twelve steps lead from 0.8 down
    // to 0.2, so each moves 0.05, and 0.75 gives 49151.
    EXPECT_EQ(made[1], (testing::StampedCalls::Call{"contact 32767 49151", start}));
    EXPECT_EQ(made[2].text, "down 40 '' 0");
    // The key press sits at index 2, which shifts the later steps by one: step 2 is made[3], one
    // pause after the start, and step 12 is made[13], after 11 pauses. One more pause comes before
    // the release.
    for (std::size_t step = 2; step <= 12; ++step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(made[step + 1].at, start + (step - 1) * pause);
        EXPECT_TRUE(made[step + 1].text.starts_with("contact 32767 "));
    }
    EXPECT_EQ(made[13].text, "contact 32767 13107");
    EXPECT_EQ(made[14], (testing::StampedCalls::Call{"release 32767 13107", start + 12 * pause}));
}

TEST_F(LocalAPIViewerCommandsTest, SwipeEndsAndPointCounts) {
    struct Case {
        std::string command;
        std::size_t contacts;
        std::string first;
        std::string release;
        // Nanoseconds from the first contact to the release.
        std::uint64_t duration;
    };
    // Contacts are the steps plus the starting point, and the pause is the whole time divided by
    // the steps: 1000 ms in 62 steps gives 16'129'032 ns. With ms 0 there are still 6 steps, all
    // at one instant. Where both are given, x0 wins over x: 0.1 gives 6553.
    const Case cases[] = {
        // x alone moves both ends.
        {R"({"action":"swipe","x":0.3})", 13, "contact 19660 52428", "release 19660 13107", 12 * 16'666'666ull},
        {R"({"action":"swipe","x0":0.1,"x":0.9,"y0":0.5,"x1":0.2,"y1":0.6,"ms":100})", 7, "contact 6553 32767",
         "release 13107 39321", 6 * 16'666'666ull},
        {R"({"action":"swipe","ms":1000})", 63, "contact 32767 52428", "release 32767 13107", 62 * 16'129'032ull},
        {R"({"action":"swipe","ms":0})", 7, "contact 32767 52428", "release 32767 13107", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        input->clear();
        // Read anew for each case, because the advance below moves the clock on.
        const std::uint64_t start = clock.now();
        spawnDetached(main, LocalAPIViewerCommands::run(nlohmann::json::parse(c.command), slots, inputFactory,
                                                        testing::fakePhoneFactory(record), frames));
        main.runUntilIdle();
        // Outlasts the longest case, which takes just under one second.
        main.advance(2s);
        const auto made = input->calls();
        ASSERT_EQ(made.size(), c.contacts + 1);
        EXPECT_EQ(made.front().text, c.first);
        EXPECT_EQ(made.back().text, c.release);
        EXPECT_EQ(made.back().at - start, c.duration);
    }
}

TEST_F(LocalAPIViewerCommandsTest, AnExclusiveOwnerStopsPressesButNeverReleases) {
    exclusiveOwner = true;
    for (const char* command :
         {R"({"action":"touch"})", R"({"action":"tap"})", R"({"action":"swipe"})", R"({"action":"key","usage":4})",
          R"({"action":"button"})", R"({"action":"home"})", R"({"action":"type","text":"x"})",
          R"({"action":"touch","type":"release"})", R"({"action":"release_touch","pressedAt":1})",
          R"({"action":"key","down":false,"usage":4})", R"({"action":"key_reset"})", R"({"action":"keyframe"})"})
        run(command);
    // Gives a swipe that had wrongly started the time to show its paced contacts.
    main.advance(1s);
    EXPECT_EQ(calls(), (Strings{"release 32767 32767", "releaseTouch 32767 32767 140000 1", "up 4 '' 0", "keyboardReset"}));
    EXPECT_TRUE(frames.takeKeyframeRequest());
}

TEST_F(LocalAPIViewerCommandsTest, WithoutAPhoneOnlyKeyFrameRequestsWork) {
    connected = false;
    run(R"({"action":"touch"})");
    run(R"({"action":"key_reset"})");
    // Neither dropped command may raise a request, so the one seen next comes from the keyframe
    // action.
    EXPECT_FALSE(frames.takeKeyframeRequest());
    run(R"({"action":"keyframe"})");
    EXPECT_TRUE(frames.takeKeyframeRequest());
    EXPECT_EQ(calls(), Strings{});
    // No slots at all: portrait, no gate.
    slots = {};
    run(R"({"action":"keyframe"})");
    EXPECT_TRUE(frames.takeKeyframeRequest());
}

TEST_F(LocalAPIViewerCommandsTest, AFailingStepIsDropped) {
    // The fake phone notes a step before it throws, so the failed button press still shows in the
    // calls.
    record->failActions = true;
    run(R"({"action":"button","name":"home"})");
    run(R"({"action":"touch"})");
    // The touch ran second but is listed first, as direct calls precede phone steps. Its presence
    // shows that the error did not stop later commands.
    EXPECT_EQ(calls(), (Strings{"contact 32767 32767", "phone button home"}));
}

}  // namespace
}  // namespace tessaray
