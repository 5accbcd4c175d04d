/*
 * Checks how the player turns each kind of workflow step into calls on the phone's control: which
 * calls, in which order and at which moment of a virtual clock. Most tests list cases, run each on
 * a fresh virtual phone and compare the recorded timeline and the end time, which includes the
 * pause after the last input. Steps run with fixed pauses, or with latency-aware ones when a
 * fallback round trip is passed. The cancelling tests stop a step at a chosen moment and check
 * that no key or finger stays down, or that a step which cannot be cancelled still sends
 * everything.
 */
#include "TessarayApp/Workflows/WorkflowPlayer.h"
#include "Platform/Desktop/Pasteboard.h"
#include "TestSupport/EnvironmentScope.h"
#include "WorkflowTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace tessaray {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::EnvironmentScope;
using testing::ProviderScope;
using testing::VirtualPhone;
using Mode = TouchMap::Mode;

// Sets the fields directly so that the duration can be absent, negative or huge when it reaches
// the player.
WorkflowStep swipeStep(double x, double y, double x1, double y1, std::optional<std::int64_t> ms) {
    WorkflowStep step;
    step.kind = WorkflowStep::Kind::swipe;
    step.x = x;
    step.y = y;
    step.x1 = x1;
    step.y1 = y1;
    step.ms = ms;
    return step;
}

// Like swipeStep, this passes absent and out-of-range numbers on untouched, for the player to
// clamp.
WorkflowStep keyStep(std::optional<std::int64_t> usage, std::optional<std::int64_t> mods) {
    WorkflowStep step;
    step.kind = WorkflowStep::Kind::key;
    step.usage = usage;
    step.mods = mods;
    return step;
}

// The phone keyboard layout in force for typing tests, and the paste fallback.
class KeyboardScope {
public:
    // Without an argument the paste setting is removed, which leaves pasting on. A test must keep
    // the object alive while its phone runs, since the keyboard is looked up during typing.
    explicit KeyboardScope(const char* paste = nullptr) {
        environment_.set("TESSARAY_KB_PHONE", std::string("us"));
        environment_.set("TESSARAY_KB_PASTE", paste ? std::optional<std::string>(paste) : std::nullopt);
    }

private:
    EnvironmentScope environment_;
};

// The defaults give a cancellable step with fixed pauses in portrait. A fallback, in ms, is what
// switches the step to latency-aware timing.
Task<> runStep(const VirtualPhone& phone, WorkflowStep step, Mode mode = Mode::portrait, bool cancellable = true,
               std::optional<std::int64_t> fallback = std::nullopt) {
    return WorkflowPlayer::run(std::move(step), phone.control, mode, cancellable, fallback);
}

TEST(WorkflowExecutor, TapTimeline) {
    struct Case {
        const char* label;
        Mode mode;
        double x, y;
        bool blockingTap;
        std::optional<std::int64_t> fallback;
        const char* tap;
        std::uint64_t endsAtMs;
    };
    // Coordinates are fractions of 65535, cut to whole numbers, so 0.5 gives 32767. With home
    // right, (0.25, 0.1) turns into (1 - 0.1, 0.25), or 58981,16383; with home left into (0.1, 1 -
    // 0.25), or 6553,49151. The point (1.5, -1) is first brought into the range 0 to 1. The tap
    // follows its reset by 40 ms and then settles: 200 ms when fixed, 165 ms for a round trip of
    // 85 ms, and no less than 120 ms for a short one.
    const std::vector<Case> cases = {
        {"socket, fixed", Mode::portrait, 0.5, 0.5, false, std::nullopt, "tap 32767,32767", 240},
        // Without a socket the tap holds the thread 205 ms before the settle pause starts.
        {"http, fixed", Mode::portrait, 0.5, 0.5, true, std::nullopt, "tap 32767,32767", 445},
        {"landscape, home right", Mode::landscapeRight, 0.25, 0.1, false, std::nullopt, "tap 58981,16383", 240},
        {"landscape, home left", Mode::landscapeLeft, 0.25, 0.1, false, std::nullopt, "tap 6553,49151", 240},
        {"latency-aware, fallback 85", Mode::portrait, 1.5, -1, false, 85, "tap 65535,0", 40 + 165},
        {"latency-aware, floor", Mode::portrait, 0.5, 0.5, false, 10, "tap 32767,32767", 40 + 120},
    };
    for (const auto& c : cases) {
        VirtualPhone phone;
        // Must be set before the run: it adds the tap's 205 ms to the virtual time, 40 + 205 + 200
        // = 445.
        phone.control->blockingTap = c.blockingTap;
        phone.runToEnd(runStep(phone, WorkflowStep::tap(c.x, c.y), c.mode, true, c.fallback));
        EXPECT_THAT(phone.control->timeline(), ElementsAre("0 reset", std::string("40 ") + c.tap)) << c.label;
        EXPECT_EQ(phone.endedAt(), c.endsAtMs * 1'000'000) << c.label;
    }
}

// The input socket's writer: a tap holds it 205 ms, and input handed over meanwhile leaves only
// after the tap's release.
class QueuedWriter final : public WorkflowControl {
public:
    // Keeps only a reference, so the phone has to outlive the writer.
    explicit QueuedWriter(VirtualPhone& phone) : phone_(phone) {}
    void keyboardReset() override { phone_.control->keyboardReset(); }
    void tap(int x, int y) override {
        phone_.control->tap(x, y);
        // A tap handed over while another is still held starts after it: taps at 40 and 100 ms
        // free the writer at 245 and 450 ms. The recording still shows the moment of handing over,
        // not of leaving.
        freeAt_ = std::max(freeAt_, phone_.clock.now()) + 205'000'000;
    }
    // Touches, keys and buttons are recorded at once and do not occupy the writer. A step that
    // failed to wait for it would therefore show up with too early a time.
    void touch(const std::string& type, int x, int y) override { phone_.control->touch(type, x, y); }
    void key(bool d, std::uint16_t u, const std::string& c, std::uint8_t m) override { phone_.control->key(d, u, c, m); }
    void button(const std::string& n, const std::string& s) override { phone_.control->button(n, s); }
    void swipeUp() override { phone_.control->swipeUp(); }
    void swipeDown() override { phone_.control->swipeDown(); }
    // Calls back immediately when the writer is free, otherwise at the moment it becomes free:
    // asked at 160 ms with the writer held until 245 ms, it waits 85 ms.
    void afterInputSent(std::function<void()> done) override {
        const std::uint64_t now = phone_.clock.now();
        if (freeAt_ <= now)
            done();
        else
            phone_.executor.postAfter(Nanoseconds(freeAt_ - now), std::move(done));
    }

private:
    VirtualPhone& phone_;
    // In nanoseconds of the phone's clock; 0, as at the start, means that nothing is held.
    std::uint64_t freeAt_ = 0;
};

// The control and the step are taken by value because the coroutine uses them again after its
// first pause, when a caller's temporaries would be gone.
Task<> tapThen(std::shared_ptr<WorkflowControl> control, WorkflowStep next, bool cancellable) {
    // Latency-aware timing with a small round trip settles 120 ms, well within the tap's hold.
    co_await WorkflowPlayer::run(WorkflowStep::tap(0.5, 0.5), control, Mode::portrait, cancellable, 10);
    // Typing goes through runType with its leading reset turned off, so the first key shows the
    // wait for the writer alone. The step must have a text, which is read here without a check.
    if (next.kind == WorkflowStep::Kind::type)
        co_await WorkflowPlayer::runType(*next.text, control, false, cancellable);
    else
        co_await WorkflowPlayer::run(next, control, Mode::portrait, cancellable, 10);
}

TEST(WorkflowExecutor, AStepBeginsOnceTheInputBeforeItHasLeft) {
    const KeyboardScope keyboard;
    struct Case {
        const char* label;
        WorkflowStep next;
        std::vector<std::string> timeline;
    };
    // The tap has settled by 160 ms, but the next step starts only at 245 ms. From there each
    // keeps its usual rhythm: the key has its reset at 245, goes down 20 ms later and up after 50
    // ms.
    const std::vector<Case> cases = {
        // The tap was handed over at 40 ms and leaves the writer at 245 ms.
        {"key", keyStep(4, 0), {"0 reset", "40 tap 32767,32767", "245 reset", "265 down 4", "315 up 4", "315 reset"}},
        {"typed text", WorkflowStep::type("a"), {"0 reset", "40 tap 32767,32767", "245 down 4 a", "290 up 4 a"}},
        {"button", WorkflowStep::button("home"), {"0 reset", "40 tap 32767,32767", "245 button home press"}},
    };
    for (const auto& c : cases) {
        VirtualPhone phone;
        phone.runToEnd(tapThen(std::make_shared<QueuedWriter>(phone), c.next, true));
        EXPECT_THAT(phone.control->timeline(), ElementsAreArray(c.timeline)) << c.label;
    }

    // A stop while waiting ends a cancellable step before its first input; a step that cannot be
    // cancelled goes on at once.
    for (const bool cancellable : {true, false}) {
        VirtualPhone phone;
        std::stop_source stop;
        auto handle = phone.start(tapThen(std::make_shared<QueuedWriter>(phone), keyStep(4, 0), cancellable),
                                  stop.get_token());
        // 200 ms lies between the end of the settling at 160 ms and the writer's release at 245
        // ms, so the stop meets the second step while it waits.
        phone.executor.advance(std::chrono::milliseconds(200));
        stop.request_stop();
        phone.finish(handle);
        EXPECT_EQ(testing::endedCancelled(handle), cancellable);
        // The step that cannot be cancelled also loses its own pauses, so all four of its calls
        // carry the time 200.
        EXPECT_THAT(phone.control->timeline(),
                    cancellable ? ElementsAreArray({"0 reset", "40 tap 32767,32767"})
                                : ElementsAreArray({"0 reset", "40 tap 32767,32767", "200 reset", "200 down 4",
                                                    "200 up 4", "200 reset"}));
    }
}

TEST(WorkflowExecutor, AbsentCoordinatesAreTheCentre) {
    VirtualPhone phone;
    WorkflowStep tap;
    tap.kind = WorkflowStep::Kind::tap;
    // Only y is absent here and becomes the centre, 32767. x is present but not a number, which
    // must become 0, as such a value cannot be converted to an integer.
    tap.x = std::numeric_limits<double>::quiet_NaN();
    phone.runToEnd(runStep(phone, tap));
    EXPECT_THAT(phone.control->names(), ElementsAre("reset", "tap 0,32767"));
}

TEST(WorkflowExecutor, SwipePointLists) {
    // Seven points divide the diagonal: point k lies at k × 65535 ÷ 7, cut to a whole number, so
    // the first is 9362 and the last exactly 65535. The first entry is the start, the last the
    // release at the end point.
    const std::vector<std::string> diagonalPortrait = {"contact 0,0",         "contact 9362,9362",
                                                       "contact 18724,18724", "contact 28086,28086",
                                                       "contact 37448,37448", "contact 46810,46810",
                                                       "contact 56172,56172", "contact 65535,65535",
                                                       "release 65535,65535"};
    const std::vector<std::string> diagonalHomeRight = {"contact 65535,0",     "contact 56172,9362",
                                                        "contact 46810,18724", "contact 37448,28086",
                                                        "contact 28086,37448", "contact 18724,46810",
                                                        "contact 9362,56172",  "contact 0,65535",
                                                        "release 0,65535"};
    EXPECT_EQ(diagonalPortrait.size(), diagonalHomeRight.size());
    struct Case {
        std::optional<std::int64_t> ms;
        Mode mode;
        std::int64_t points;
        std::int64_t spanMs;
        std::vector<std::string> expected;  // empty: only counts and times are checked
    };
    // The duration is held between 120 ms and 10 s, with 280 ms when absent, and gives one point
    // per full 16 ms: 120 ÷ 16 gives 7, 280 ÷ 16 gives 17, 300 ÷ 16 gives 18. The orientation
    // changes where the points lie, not their number or times.
    const std::vector<Case> cases = {
        {100, Mode::portrait, 7, 120, diagonalPortrait},
        {100, Mode::landscapeRight, 7, 120, diagonalHomeRight},
        {std::nullopt, Mode::portrait, 17, 280, {}},
        {std::nullopt, Mode::landscapeLeft, 17, 280, {}},
        {50, Mode::portrait, 7, 120, {}},
        {50, Mode::landscapeRight, 7, 120, {}},
        {300, Mode::portrait, 18, 300, {}},
        {300, Mode::landscapeLeft, 18, 300, {}},
        {-5, Mode::portrait, 7, 120, {}},
        // Clamped: a swipe never lasts longer than 10 s.
        {std::numeric_limits<std::int64_t>::max(), Mode::portrait, 625, 10'000, {}},
    };
    for (const auto& c : cases) {
        const std::string label = std::to_string(c.ms.value_or(-1)) + " ms, mode " + std::to_string(int(c.mode));
        VirtualPhone phone;
        phone.runToEnd(runStep(phone, swipeStep(0, 0, 1, 1, c.ms), c.mode));
        const auto& calls = phone.control->calls;
        // Two calls more than points, for the starting contact and the release. A different count
        // ends the test here, before the calls are read by index.
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(c.points + 2)) << label;
        if (!c.expected.empty()) {
            EXPECT_THAT(phone.control->names(), ElementsAreArray(c.expected)) << label;
        }
        // Whole nanoseconds, with the remainder dropped: 120 ms ÷ 7 is 17,142,857 ns, so the
        // release comes at 119,999,999 ns and not at 120 ms. The times below multiply this
        // interval to stay exact.
        const std::uint64_t interval = static_cast<std::uint64_t>(c.spanMs) * 1'000'000 / c.points;
        // The start and the first point go out together; each later point one interval after the
        // one before; the release one interval after the last point, then the 200 ms settle.
        EXPECT_EQ(calls[0].atNs, 0u) << label;
        // calls[0] is the starting contact, so point k is found at index k.
        for (std::int64_t k = 1; k <= c.points; ++k)
            EXPECT_EQ(calls[k].atNs, (k - 1) * interval) << label << " point " << k;
        EXPECT_EQ(calls.back().atNs, c.points * interval) << label;
        EXPECT_EQ(calls.back().what.rfind("release ", 0), 0u) << label;
        EXPECT_EQ(phone.endedAt(), c.points * interval + 200'000'000) << label;
    }
}

TEST(WorkflowExecutor, CancellingASwipeReleasesAtTheLastPointTouched) {
    // 18 points, 16.67 ms apart: the fourth interval follows the fourth point.
    VirtualPhone phone;
    // The points go out at 0, 16.7, 33.3 and 50 ms; the fifth would follow at 66.7 ms. A cancel at
    // 58 ms therefore finds four points sent.
    auto handle = phone.runFor(runStep(phone, swipeStep(0, 0, 1, 0, 300)), 58);
    handle.cancel();
    // Runs well past the swipe's planned end, so that any input still sent after the cancel would
    // appear in the recording.
    phone.executor.advance(std::chrono::seconds(1));
    EXPECT_TRUE(testing::endedCancelled(handle));
    const auto names = phone.control->names();
    ASSERT_EQ(names.size(), 6u);  // the start, points 1 to 4, the release
    // Leaves only the coordinates, which the release must repeat: lifting elsewhere would move the
    // finger once more.
    const auto fourth = names[4].substr(std::string("contact ").size());
    EXPECT_EQ(names.back(), "release " + fourth);
    // The release goes out at the cancel itself, without waiting for the interval to end.
    EXPECT_EQ(phone.control->calls.back().atNs, 58'000'000u);
}

TEST(WorkflowExecutor, CancellingBeforeAnyPointReleasesAtTheStart) {
    VirtualPhone phone;
    std::stop_source stop;
    // Stopped between the contact and the first check: cancel from the control's first call.
    struct StopOnContact final : WorkflowControl {
        std::shared_ptr<testing::RecordingControl> inner;
        std::stop_source* stop;
        void keyboardReset() override { inner->keyboardReset(); }
        void tap(int x, int y) override { inner->tap(x, y); }
        void touch(const std::string& type, int x, int y) override {
            // Records the contact first and asks for the stop afterwards, so the swipe has a
            // finger down when it notices. The release asks again, which has no further effect.
            inner->touch(type, x, y);
            stop->request_stop();
        }
        void key(bool d, std::uint16_t u, const std::string& c, std::uint8_t m) override { inner->key(d, u, c, m); }
        void button(const std::string& n, const std::string& s) override { inner->button(n, s); }
        void swipeUp() override { inner->swipeUp(); }
        void swipeDown() override { inner->swipeDown(); }
    };
    auto control = std::make_shared<StopOnContact>();
    control->inner = phone.control;
    control->stop = &stop;
    // The step runs on the wrapping control, while the phone still drives the clock and holds the
    // recording. The stop reaches the step through the token and not through the handle.
    auto handle = phone.runToEnd(WorkflowPlayer::run(swipeStep(0, 0, 1, 0, 300), control, Mode::portrait, true, {}),
                                 stop.get_token());
    EXPECT_TRUE(testing::endedCancelled(handle));
    // Normally the first point goes out at the same moment as the start. Here it is missing, so
    // the stop is checked even between those two calls.
    EXPECT_THAT(phone.control->names(), ElementsAre("contact 0,0", "release 0,0"));
}

TEST(WorkflowExecutor, KeyTimeline) {
    struct Case {
        const char* label;
        WorkflowStep step;
        std::vector<std::string> timeline;
        std::uint64_t endsAtMs;
    };
    // Without modifiers: a reset, 20 ms, the key held for 50 ms, a reset and 40 ms to settle, 110
    // ms in all; with modifiers the first 20 ms fall away. Absent numbers count as 0. The key is
    // limited to 65535 and the modifiers to 0 to 255. Clamping matters for 4096: cut to its low
    // eight bits it would be 0, and the key would go out without modifiers.
    const std::vector<Case> cases = {
        {"no modifiers", keyStep(40, 0), {"0 reset", "20 down 40", "70 up 40", "70 reset"}, 110},
        {"absent fields", keyStep(std::nullopt, std::nullopt), {"0 reset", "20 down 0", "70 up 0", "70 reset"}, 110},
        // A key with modifiers goes down at once; the reset follows only the key up.
        {"command", keyStep(25, 8), {"0 down 25 mods 8", "50 up 25 mods 8", "50 reset"}, 90},
        {"out of range",
         keyStep(std::numeric_limits<std::int64_t>::max(), -3),
         {"0 reset", "20 down 65535", "70 up 65535", "70 reset"},
         110},
        {"mods clamped", keyStep(4, 4096), {"0 down 4 mods 255", "50 up 4 mods 255", "50 reset"}, 90},
    };
    for (const auto& c : cases) {
        VirtualPhone phone;
        phone.runToEnd(runStep(phone, c.step));
        EXPECT_THAT(phone.control->timeline(), ElementsAreArray(c.timeline)) << c.label;
        EXPECT_EQ(phone.endedAt(), c.endsAtMs * 1'000'000) << c.label;
    }
}

TEST(WorkflowExecutor, CancellingAKeyHoldLiftsTheKeyAndSendsNoReset) {
    VirtualPhone phone;
    // The key is held from 20 to 70 ms, so the cancel at 45 ms comes in the middle. The key goes
    // up then, and the reset that normally follows is left out.
    auto handle = phone.runFor(runStep(phone, keyStep(40, 0)), 45);
    handle.cancel();
    phone.executor.advance(std::chrono::seconds(1));
    EXPECT_TRUE(testing::endedCancelled(handle));
    EXPECT_THAT(phone.control->timeline(), ElementsAre("0 reset", "20 down 40", "45 up 40"));
}

TEST(WorkflowExecutor, ButtonsAndGestures) {
    WorkflowStep unnamed;
    // A button step without a name sends nothing, yet takes as long as any other.
    unnamed.kind = WorkflowStep::Kind::button;
    struct Case {
        WorkflowStep step;
        std::optional<std::int64_t> fallback;
        std::vector<std::string> calls;
        std::uint64_t endsAtMs;
    };
    // Two names stand for gestures, "apps" for the swipe up and "cc" for the swipe down; the match
    // is case-sensitive, so "Apps" is sent as a button. The pause afterwards is 180 ms when fixed;
    // latency-aware it is 145 ms for a round trip of 85 ms and no less than 100 ms.
    const std::vector<Case> cases = {
        {WorkflowStep::button("home"), std::nullopt, {"button home press"}, 180},
        {WorkflowStep::button("apps"), std::nullopt, {"swipeUp"}, 180},
        {WorkflowStep::button("cc"), std::nullopt, {"swipeDown"}, 180},
        // Names are passed on exactly, whatever the stored vocabulary says.
        {WorkflowStep::button("Apps"), std::nullopt, {"button Apps press"}, 180},
        {WorkflowStep::button("screenshot"), std::nullopt, {"button screenshot press"}, 180},
        {unnamed, std::nullopt, {}, 180},
        {WorkflowStep::button("home"), 85, {"button home press"}, 145},
        {WorkflowStep::button("home"), 1, {"button home press"}, 100},
    };
    for (const auto& c : cases) {
        VirtualPhone phone;
        phone.runToEnd(runStep(phone, c.step, Mode::portrait, true, c.fallback));
        EXPECT_THAT(phone.control->names(), ElementsAreArray(c.calls)) << c.step.summary();
        EXPECT_EQ(phone.endedAt(), c.endsAtMs * 1'000'000) << c.step.summary();
    }
}

TEST(WorkflowExecutor, WaitLengths) {
    WorkflowStep bare;
    bare.kind = WorkflowStep::Kind::wait;
    WorkflowStep negative = bare;
    negative.ms = -100;
    struct Case {
        const char* label;
        WorkflowStep step;
        std::optional<std::int64_t> fallback;
        std::uint64_t lastsMs;
    };
    // A fixed wait lasts its own length but at least 40 ms. A latency-aware one is shortened by
    // half the round trip first: 500 - 45 = 455 ms, while 120 - 100 = 20 ms is raised to 40.
    const std::vector<Case> cases = {
        {"fixed, absent", bare, std::nullopt, 40},
        {"fixed, 10", WorkflowStep::wait(10), std::nullopt, 40},
        {"fixed, 500", WorkflowStep::wait(500), std::nullopt, 500},
        {"fixed, negative", negative, std::nullopt, 40},
        {"aware, 500 with 90", WorkflowStep::wait(500), 90, 455},
        {"aware, absent", bare, 90, 40},
        {"aware, 120 with 200", WorkflowStep::wait(120), 200, 40},
        // No single pause lasts longer than a minute, whoever asks.
        {"fixed, huge", WorkflowStep::wait(std::numeric_limits<std::int64_t>::max()), std::nullopt, 60'000},
        {"aware, huge", WorkflowStep::wait(std::numeric_limits<std::int64_t>::max()), 0, 60'000},
    };
    for (const auto& c : cases) {
        VirtualPhone phone;
        phone.runToEnd(runStep(phone, c.step, Mode::portrait, true, c.fallback));
        EXPECT_TRUE(phone.control->calls.empty()) << c.label;
        EXPECT_EQ(phone.endedAt(), c.lastsMs * 1'000'000) << c.label;
    }
}

TEST(WorkflowExecutor, LiveLatencyWinsInLatencyAwareTiming) {
    // The wait shrinks by half of the provider's 200: 400 - 100 = 300 ms. Half of the fallback,
    // 15, would give 385 ms, and half of the provider's 150 would give 325 ms.
    const ProviderScope provider(150, 200);
    VirtualPhone phone;
    phone.runToEnd(runStep(phone, WorkflowStep::wait(400), Mode::portrait, true, 30));
    EXPECT_EQ(phone.endedAt(), 300'000'000u);
    VirtualPhone fixed;
    // Run while the provider is still in place, to show that fixed timing ignores it.
    fixed.runToEnd(runStep(fixed, WorkflowStep::wait(400)));
    EXPECT_EQ(fixed.endedAt(), 400'000'000u);
}

TEST(WorkflowExecutor, HugeFallbackSettlesAtMostAMinute) {
    VirtualPhone phone;
    // The settling time grows with the round trip, so the largest number also checks that the sum
    // does not overflow before it is limited.
    phone.runToEnd(
        runStep(phone, WorkflowStep::tap(0.5, 0.5), Mode::portrait, true, std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(phone.endedAt(), (40 + 60'000) * 1'000'000ull);
}

TEST(WorkflowExecutor, TypeStepTimeline) {
    const KeyboardScope keyboard;
    VirtualPhone phone;
    phone.runToEnd(runStep(phone, WorkflowStep::type("ab")));
    // The reset gets 60 ms before the first key. Each key is held 45 ms and followed by 55 ms,
    // which puts keys 100 ms apart; after the last one, another 120 ms pass, 205 + 55 + 120 = 380.
    EXPECT_THAT(phone.control->timeline(),
                ElementsAre("0 reset", "60 down 4 a", "105 up 4 a", "160 down 5 b", "205 up 5 b"));
    EXPECT_EQ(phone.endedAt(), 380'000'000u);
}

// A recorded type step carries the time from its first character to its last: the characters
// keep that pace, each held for at most half its share and at least 10 ms, 10 ms apart at the
// least; a pasted character takes its full time and those after it catch up.
TEST(WorkflowExecutor, RecordedTypingKeepsItsPace) {
    const KeyboardScope keyboard;
    const std::string emoji = "\U0001F600";
    struct Case {
        const char* label;
        std::string text;
        std::int64_t ms;
        std::vector<std::string> timeline;
        std::uint64_t endsAtMs;
    };
    // The share is the recorded time divided by the gaps between characters: 200 ms over two gaps
    // is 100 ms, where the hold reaches its usual 45 ms; 60 ms gives 30 ms apart and a hold of 15.
    // At 0 ms, a hold and a gap of 10 ms each remain. The emoji counts as one character despite
    // its four bytes, giving shares of 50 ms; "b" was due at 160 ms but the paste delays it to
    // 220. The slowest case is cut from 10 s to 450 ms.
    const std::vector<Case> cases = {
        {"100 ms apart", "abc", 200,
         {"0 reset", "60 down 4 a", "105 up 4 a", "160 down 5 b", "205 up 5 b", "260 down 6 c", "305 up 6 c"},
         260 + 45 + 175},
        {"30 ms apart", "abc", 60,
         {"0 reset", "60 down 4 a", "75 up 4 a", "90 down 5 b", "105 up 5 b", "120 down 6 c", "135 up 6 c"},
         120 + 15 + 175},
        {"faster than the phone takes", "abc", 0,
         {"0 reset", "60 down 4 a", "70 up 4 a", "80 down 5 b", "90 up 5 b", "100 down 6 c", "110 up 6 c"},
         100 + 10 + 175},
        {"a paste among them", "a" + emoji + "b", 100,
         {"0 reset", "60 down 4 a", "85 up 4 a", "110 down 25 " + emoji + " mods 8", "155 up 25 " + emoji + " mods 8",
          "155 reset", "220 down 5 b", "245 up 5 b"},
         220 + 25 + 175},
        // A run is never slower than the recorder lets one be: 450 ms between characters.
        {"slower than recorded", "ab", 10'000, {"0 reset", "60 down 4 a", "105 up 4 a", "510 down 5 b", "555 up 5 b"},
         510 + 45 + 175},
    };
    for (const auto& c : cases) {
        VirtualPhone phone;
        WorkflowStep step = WorkflowStep::type(c.text);
        step.ms = c.ms;
        phone.runToEnd(runStep(phone, step));
        EXPECT_THAT(phone.control->timeline(), ElementsAreArray(c.timeline)) << c.label;
        EXPECT_EQ(phone.endedAt(), c.endsAtMs * 1'000'000) << c.label;
    }
}

// A letter the phone's layout composes is typed as its dead accent, then the letter, as one
// character.
TEST(WorkflowExecutor, ADeadAccentGoesRightBeforeItsLetter) {
    // Sets the variables itself because KeyboardScope always selects the US layout.
    EnvironmentScope environment;
    environment.set("TESSARAY_KB_PHONE", std::string("fr"));
    environment.set("TESSARAY_KB_PASTE", std::nullopt);
    VirtualPhone phone;
    phone.runToEnd(WorkflowPlayer::runType("\u00EAa", phone.control, false, true));
    // The accent and its letter follow each other without a gap, both recorded under the composed
    // character. The usual 55 ms come only after the pair, so "a" goes down at 90 + 55 = 145 ms.
    EXPECT_THAT(phone.control->timeline(),
                ElementsAre("0 down 47 \u00EA", "45 up 47 \u00EA", "45 down 8 \u00EA", "90 up 8 \u00EA", "145 down 20 a",
                            "190 up 20 a"));
    EXPECT_EQ(phone.endedAt(), (190 + 55 + 120) * 1'000'000u);
}

TEST(WorkflowExecutor, RunTypeWithoutResetAndShiftedLetters) {
    const KeyboardScope keyboard;
    VirtualPhone phone;
    // Without the leading reset the first key goes down at 0. The capital needs no separate key
    // for Shift: it travels as modifier 1 on the letter's own press and release.
    phone.runToEnd(WorkflowPlayer::runType("A", phone.control, false, true));
    EXPECT_THAT(phone.control->timeline(), ElementsAre("0 down 4 A mods 1", "45 up 4 A mods 1"));
    EXPECT_EQ(phone.endedAt(), (45 + 55 + 120) * 1'000'000u);
}

TEST(WorkflowExecutor, UnmappedCharactersArePastedOrSkipped) {
    const std::string emoji = "\U0001F600";
    {
        const KeyboardScope keyboard;
        VirtualPhone phone;
        phone.runToEnd(WorkflowPlayer::runType(emoji, phone.control, false, true));
        // The paste is one key press with a modifier, recorded under the character it stands for,
        // and it ends with a reset so that the modifier does not carry over to the next key.
        EXPECT_THAT(phone.control->timeline(),
                    ElementsAre("0 down 25 " + emoji + " mods 8", "45 up 25 " + emoji + " mods 8", "45 reset"));
        // The character itself travels through the pasteboard, which has to hold it when the paste
        // key goes down.
        EXPECT_EQ(Pasteboard::general()->string(), emoji);
        EXPECT_EQ(phone.endedAt(), (45 + 55 + 120) * 1'000'000u);
    }
    {
        // The spaces and the capital show that the value is trimmed and compared without regard to
        // case.
        const KeyboardScope keyboard(" Off ");
        VirtualPhone phone;
        phone.runToEnd(WorkflowPlayer::runType(emoji + "a", phone.control, false, true));
        // A skipped character sends nothing but keeps its 55 ms gap, so "a" goes down at 55 ms and
        // not at 0.
        EXPECT_THAT(phone.control->timeline(), ElementsAre("55 down 4 a", "100 up 4 a"));
        EXPECT_EQ(phone.endedAt(), (55 + 45 + 55 + 120) * 1'000'000u);
    }
}

TEST(WorkflowExecutor, CancellingDuringTypingLiftsTheHeldKey) {
    const KeyboardScope keyboard;
    VirtualPhone phone;
    // At 180 ms "b" is 20 ms into its hold, which would last until 205. It goes up at once, and
    // "c" is not typed.
    auto handle = phone.runFor(WorkflowPlayer::runType("abc", phone.control, true, true), 180);
    handle.cancel();
    phone.executor.advance(std::chrono::seconds(1));
    EXPECT_TRUE(testing::endedCancelled(handle));
    EXPECT_THAT(phone.control->timeline(),
                ElementsAre("0 reset", "60 down 4 a", "105 up 4 a", "160 down 5 b", "180 up 5 b"));
}

TEST(WorkflowExecutor, NonCancellableRunInACancelledTaskSendsEverythingWithoutPauses) {
    const KeyboardScope keyboard;
    std::stop_source stop;
    // Requested before any step starts, so each one runs under a stop from its first call. One
    // source serves all the runs, as a stop cannot be taken back.
    stop.request_stop();
    const std::vector<WorkflowStep> steps = {swipeStep(0, 0, 1, 1, 100), keyStep(40, 0), WorkflowStep::type("ab"),
                                             WorkflowStep::tap(0.5, 0.5), WorkflowStep::button("home"),
                                             WorkflowStep::wait(5000)};
    for (const auto& step : steps) {
        VirtualPhone reference;
        // The same step without a stop supplies the expected calls. Times are left out of the
        // comparison, since under the stop all pauses shrink to nothing and each step ends at 0.
        reference.runToEnd(runStep(reference, step, Mode::portrait, false));
        VirtualPhone phone;
        auto handle = phone.runToEnd(runStep(phone, step, Mode::portrait, false), stop.get_token());
        // get() would throw if the step had ended as cancelled or failed.
        EXPECT_NO_THROW(handle.get()) << step.summary();
        EXPECT_EQ(phone.control->names(), reference.control->names()) << step.summary();
        EXPECT_EQ(phone.endedAt(), 0u) << step.summary();
    }
}

TEST(WorkflowExecutor, CancellableRunInACancelledTaskSendsNothing) {
    std::stop_source stop;
    stop.request_stop();
    VirtualPhone phone;
    auto handle = phone.runToEnd(runStep(phone, WorkflowStep::tap(0.5, 0.5)), stop.get_token());
    EXPECT_TRUE(testing::endedCancelled(handle));
    // Not even the reset before the tap goes out, so the stop is checked before the first call and
    // not only in the pauses.
    EXPECT_TRUE(phone.control->calls.empty());
}

}  // namespace
}  // namespace tessaray
