/*
 * Checks how live input becomes workflow steps: touches turn into taps or swipes, typed text is
 * gathered in a buffer until it is flushed, and idle time becomes wait steps. Each test drives one
 * recorder on a virtual clock, so the delayed flush runs at an exact moment when the test advances
 * the executor. Input counts between start and stop; start empties the step list, while stop
 * flushes pending text and keeps the list. The fixture counts change callbacks and collects the
 * index of each added step.
 */
#include "TessarayApp/Workflows/WorkflowRecorder.h"
#include "TessarayApp/Mirror/KeyDecision.h"
#include "TessarayApp/Workflows/WorkflowStore.h"
#include "WorkflowTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace tessaray {
namespace {

using ::testing::ElementsAre;
using testing::ProviderScope;

WorkflowStep swipe(double x, double y, double x1, double y1, std::int64_t ms) {
    return WorkflowStep::swipe(x, y, x1, y1, ms);
}

// Members are built in the order they are declared: the executor needs the clock and the recorder
// needs both, so that order has to stay.
class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        recorder->onChanged = [this] { ++changes; };
        recorder->onStepAdded = [this](const WorkflowStep&, std::size_t index) { added.push_back(index); };
    }
    // Moves the clock and runs what falls due on the way, such as a pending flush. Events with no
    // call of this between them happen at the same instant.
    void after(std::int64_t ms) { executor.advance(std::chrono::milliseconds(ms)); }
    void press(double x, double y, double x1, double y1, std::int64_t heldMs) {
        recorder->touchDown(x, y);
        after(heldMs);
        recorder->touchUp(x1, y1);
    }

    VirtualClock clock;
    ManualExecutor executor{clock};
    std::shared_ptr<WorkflowRecorder> recorder = WorkflowRecorder::create(executor, clock);
    int changes = 0;
    std::vector<std::size_t> added;
};

TEST_F(RecorderTest, TapOrSwipe) {
    struct Case {
        const char* label;
        double x1, y1;
        std::int64_t heldMs;
        WorkflowStep expected;
    };
    // Horizontal and vertical movement are added up: 0.02 + 0.005 stays a tap, 0.02 + 0.01 reaches
    // 0.03 and is a swipe. Holding for 450 ms also makes a swipe, even in place. A swipe lasts at
    // least 150 ms, so the 80 ms flick is lengthened.
    const std::vector<Case> cases = {
        {"small and short: a tap at the press point", 0.52, 0.505, 300, WorkflowStep::tap(0.5, 0.5)},
        {"0.03 in all", 0.52, 0.51, 300, swipe(0.5, 0.5, 0.52, 0.51, 300)},
        {"held 449 ms", 0.5, 0.5, 449, WorkflowStep::tap(0.5, 0.5)},
        {"held 450 ms", 0.5, 0.5, 450, swipe(0.5, 0.5, 0.5, 0.5, 450)},
        {"held in place 500 ms", 0.5, 0.5, 500, swipe(0.5, 0.5, 0.5, 0.5, 500)},
        {"a flick", 0.7, 0.5, 80, swipe(0.5, 0.5, 0.7, 0.5, 150)},
        // The recorder does not cap durations; saving refuses this one.
        {"held 12 s", 0.5, 0.1, 12'000, swipe(0.5, 0.5, 0.5, 0.1, 12'000)},
    };
    for (const auto& c : cases) {
        // Starting again without a stop drops the step of the case before, so each case sees its
        // own step alone.
        recorder->start();
        press(0.5, 0.5, c.x1, c.y1, c.heldMs);
        EXPECT_THAT(recorder->steps(), ElementsAre(c.expected)) << c.label;
    }
}

TEST_F(RecorderTest, EventsOutsideARecordingAndStrayReleasesAreIgnored) {
    // If this early press were remembered, the release after start would complete it as a swipe
    // from 0.1 to 0.2.
    recorder->touchDown(0.1, 0.1);
    recorder->typed("x");
    recorder->button("home");
    recorder->keyPressed(40, 0);
    recorder->start();
    recorder->touchUp(0.2, 0.2);  // no press in progress
    recorder->typed("");
    EXPECT_TRUE(recorder->steps().empty());
    recorder->button("home");
    recorder->stop();
    recorder->keyPressed(40, 0);
    // Were this text still buffered after stop, the second that follows would be long enough for
    // its flush to add a step.
    recorder->typed("late");
    after(1000);
    EXPECT_THAT(recorder->steps(), ElementsAre(WorkflowStep::button("home")));  // kept after stop
    recorder->start();
    EXPECT_TRUE(recorder->steps().empty());
}

TEST_F(RecorderTest, WaitsAreCompensatedByHalfTheRoundTrip) {
    struct Case {
        std::int64_t idleMs;
        std::optional<std::int64_t> wait;
    };
    for (const bool liveAfterStart : {true, false}) {
        // Half of the 100 ms round trip comes off the idle time, and a rest under 80 ms gives no
        // wait: 129 - 50 = 79 is dropped, 130 - 50 = 80 is kept. The result is capped at 5000,
        // which 12000 - 50 exceeds.
        for (const Case c : {Case{120, std::nullopt}, Case{129, std::nullopt}, Case{130, 80}, Case{200, 150},
                             Case{12'000, 5'000}}) {
            // Held in an optional so that it can go in the middle of a case; it has to be in place
            // when start takes its sample.
            std::optional<ProviderScope> provider;
            provider.emplace(100, 60);
            recorder->start();
            // Without a live figure later, the one sampled at the start stands in.
            if (!liveAfterStart) provider.reset();
            after(c.idleMs);
            recorder->touchDown(0.5, 0.5);
            recorder->touchUp(0.5, 0.5);
            std::vector<WorkflowStep> expected;
            if (c.wait) expected.push_back(WorkflowStep::wait(*c.wait));
            expected.push_back(WorkflowStep::tap(0.5, 0.5));
            EXPECT_EQ(recorder->steps(), expected) << c.idleMs << (liveAfterStart ? " live" : " sampled");
        }
    }
}

// Expected typing with the time from its first text to its last. Longer text that came at once has
// 0, while a single character is expected without a time.
WorkflowStep typed(std::string text, std::optional<std::int64_t> ms) {
    WorkflowStep step = WorkflowStep::type(std::move(text));
    step.ms = ms;
    return step;
}

// The texts come at 200, 500 and 650 ms, each within 450 ms of the one before, so they form one
// step of 650 - 200 = 450 ms. The touch at 750 ms leaves a wait of 100 after the last text.
TEST_F(RecorderTest, TypingIsMergedWithItsPaceAndPlacedBeforeWhatFollows) {
    recorder->start();
    after(200);
    recorder->typed("a");
    after(300);
    recorder->typed("b");
    after(150);
    recorder->typed("cd");
    after(100);
    recorder->touchDown(0.5, 0.5);  // flushes, then the idle gap, then the tap
    recorder->touchUp(0.5, 0.5);
    // The pauses within the run are its pace, the time from its first text to its last.
    EXPECT_THAT(recorder->steps(), ElementsAre(WorkflowStep::wait(200), typed("abcd", 450), WorkflowStep::wait(100),
                                               WorkflowStep::tap(0.5, 0.5)));

    recorder->start();
    recorder->typed("first");
    after(1000);  // flushed 0.45 s after it came
    // The gap is added when this text arrives and counts from the text before it, giving 1000;
    // counted from the flush at 450 ms it would be 550. The new text itself stays buffered until
    // stop flushes it.
    recorder->typed("second");
    // Text that comes at once (a paste) took no time to type.
    EXPECT_THAT(recorder->steps(), ElementsAre(typed("first", 0), WorkflowStep::wait(1000)));
    const auto workflow = recorder->stop();
    EXPECT_THAT(workflow.steps, ElementsAre(typed("first", 0), WorkflowStep::wait(1000), typed("second", 0)));
}

// The second text at 400 ms restarts the 450 ms delay, so nothing is out at 800 ms and both
// letters come as one step at 850 ms.
TEST_F(RecorderTest, TheFlushFiresAfterTheLastTextOnly) {
    recorder->start();
    recorder->typed("a");
    after(400);
    recorder->typed("b");
    after(400);
    EXPECT_TRUE(std::none_of(recorder->steps().begin(), recorder->steps().end(),
                             [](const WorkflowStep& s) { return s.kind == WorkflowStep::Kind::type; }));
    after(50);
    EXPECT_EQ(recorder->steps().back(), typed("ab", 400));
}

// A tap plays from its contact, so the time to what follows counts from the press; after a swipe
// it counts from the release, where the swipe's played time ends too.
TEST_F(RecorderTest, TheGapAfterATapCountsFromItsPress) {
    // The wait before home is 120 held + 300 idle = 420. The swipe begins at the same instant as
    // home, so no wait stands between them, and its own 250 ms stay out of the 300 that follow.
    recorder->start();
    press(0.5, 0.5, 0.5, 0.5, 120);
    after(300);
    recorder->button("home");
    press(0.2, 0.8, 0.2, 0.2, 250);
    after(300);
    recorder->keyPressed(40, 0);
    EXPECT_THAT(recorder->steps(), ElementsAre(WorkflowStep::tap(0.5, 0.5), WorkflowStep::wait(420),
                                               WorkflowStep::button("home"), swipe(0.2, 0.8, 0.2, 0.2, 250),
                                               WorkflowStep::wait(300), WorkflowStep::key(40, 0)));
}

TEST_F(RecorderTest, TypedTextIsBoundedAndHoldsNoOtherControlThanTabAndLineFeed) {
    recorder->start();
    // CR LF and a lone CR each become one line feed, so six characters remain of these seven.
    recorder->typed("a\r\nb\rc\n");
    // NUL, vertical tab, form feed, escape and unit separator; delete is stored as it is.
    recorder->typed(std::string("\0\t\v\f\x1b\x1f\x7f", 7));
    // The buffer now holds 6 + 7 + 8000 = 8013 characters, and 500 more would make 8513.
    recorder->typed(std::string(8000, 'x'));
    recorder->typed(std::string(500, 'y'));  // would pass 8192: the buffer goes first
    // Too long even for an empty buffer: the 500 waiting characters are flushed first, then this
    // text is cut to 8192 and the rest is lost.
    recorder->typed(std::string(9000, 'z'));
    const auto workflow = recorder->stop();
    ASSERT_EQ(workflow.steps.size(), 3u);
    EXPECT_EQ(workflow.steps[0], typed("a\nb\nc\n \t    \x7f" + std::string(8000, 'x'), 0));
    EXPECT_EQ(workflow.steps[1], typed(std::string(500, 'y'), 0));
    EXPECT_EQ(workflow.steps[2], typed(std::string(8192, 'z'), 0));
    EXPECT_NO_THROW(WorkflowStore::validate(workflow));
}

TEST_F(RecorderTest, ButtonsAndKeys) {
    recorder->start();
    // None of these names leaves a step, unlike home below.
    for (const char* ignored :
         {"workflow", "agent", "settings", "perf", "screenshot", "record", "pasteclip", "music", "instant"})
        recorder->button(ignored);
    EXPECT_TRUE(recorder->steps().empty());
    recorder->typed("hi");
    after(200);
    recorder->button("home");
    after(90);
    recorder->keyPressed(40, 8);
    EXPECT_THAT(recorder->steps(), ElementsAre(typed("hi", 0), WorkflowStep::wait(200),
                                               WorkflowStep::button("home"), WorkflowStep::wait(90),
                                               WorkflowStep::key(40, 8)));
    // Waits and flushed text are reported as well, each with its index in the list.
    EXPECT_THAT(added, ElementsAre(0, 1, 2, 3, 4));
}

// A key press is kept as it went to the phone: its text as typing, a key that typed none (a
// shortcut) as a key step with its modifiers.
TEST_F(RecorderTest, KeyPressesAreKeptAsTheyWereSent) {
    using Chord = KeyboardTranslator::Chord;
    // The first two presses are joined as typing, from the chord's text and from the text without
    // a chord. The chords with modifier 8 carry no text and become key steps, after the buffer has
    // been flushed.
    recorder->start();
    recorder->key(KeyDecision{"", Chord{4, "a", 0}, "a", ""});
    recorder->key(KeyDecision{"\u00EA", std::nullopt, "", ""});
    after(100);
    recorder->key(KeyDecision{"", Chord{4, "a", 8}, "", ""});
    recorder->key(KeyDecision{"", Chord{6, "c", 8}, "", ""});
    // An accent left alone by Return, and a dead key still waiting: nothing yet for the latter.
    recorder->key(KeyDecision{"^", Chord{40, "\n", 0}, "", ""});
    recorder->key(KeyDecision{"", std::nullopt, "", "^"});
    recorder->stop();
    EXPECT_THAT(recorder->steps(), ElementsAre(typed("a\u00EA", 0), WorkflowStep::wait(100), WorkflowStep::key(4, 8),
                                               WorkflowStep::key(6, 8), typed("^", std::nullopt),
                                               WorkflowStep::key(40, 0)));
}

// Makes the separate calls by hand in the order they depend on: the text is flushed ahead of the
// gap, and the gap is noted before the key is appended. The 80 is the least gap worth a wait; the
// wait itself holds the full 100 ms.
TEST_F(RecorderTest, TheMirrorViewsKeyStepPath) {
    recorder->start();
    recorder->typed("x");
    after(100);
    recorder->flushType();
    recorder->noteWaitGap(80);
    recorder->append(WorkflowStep::key(4, 2));
    recorder->lastEventAt = recorder->clock().now();
    EXPECT_THAT(recorder->steps(),
                ElementsAre(WorkflowStep::type("x"), WorkflowStep::wait(100), WorkflowStep::key(4, 2)));
    after(1000);  // the cancelled flush adds nothing
    EXPECT_EQ(recorder->steps().size(), 3u);
}

TEST_F(RecorderTest, TheCapDropsStepsSilently) {
    recorder->start();
    // No time passes between these presses, so no waits take up places in the list.
    for (std::size_t index = 0; index < WorkflowRecorder::maxSteps; ++index) recorder->keyPressed(4, 0);
    const int changesAtCap = changes;
    const std::size_t addedAtCap = added.size();
    after(500);
    recorder->keyPressed(5, 0);  // neither the wait nor the key fits
    recorder->button("home");
    recorder->typed("t");
    after(1000);
    EXPECT_EQ(recorder->steps().size(), WorkflowRecorder::maxSteps);
    EXPECT_EQ(changes, changesAtCap);
    EXPECT_EQ(added.size(), addedAtCap);
    EXPECT_EQ(recorder->steps().back(), WorkflowStep::key(4, 0));
}

TEST_F(RecorderTest, StopNamesTheRecordingAndKeepsTheSampledLatency) {
    {
        // The provider is gone before stop, so the 40 must have been sampled by start. The
        // fraction of 40.9 is cut off, not rounded up to 41.
        const ProviderScope provider(20, 40.9);
        recorder->start();
    }
    const auto workflow = recorder->stop();
    EXPECT_TRUE(std::regex_match(workflow.name, std::regex("Recording [0-2][0-9][0-5][0-9][0-6][0-9]"))) << workflow.name;
    EXPECT_TRUE(workflow.steps.empty());
    EXPECT_EQ(workflow.latencyP95Ms, 40);
    EXPECT_EQ(workflow.version, 1);
    recorder->start();
    EXPECT_FALSE(recorder->stop().latencyP95Ms);
    // One change for each of the two starts and two stops; the latency of the first recording does
    // not carry over to the second.
    EXPECT_EQ(changes, 4);
}

TEST_F(RecorderTest, AGoneRecorderIgnoresItsPendingFlush) {
    recorder->start();
    recorder->typed("x");
    // Drops the fixture's reference while the flush is still scheduled, so the scheduled work must
    // neither use the recorder nor stay behind in the executor.
    recorder.reset();
    EXPECT_NO_FATAL_FAILURE(after(1000));
    EXPECT_FALSE(executor.hasPendingWork());
}

}  // namespace
}  // namespace tessaray
