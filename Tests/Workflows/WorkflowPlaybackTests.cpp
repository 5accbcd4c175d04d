#include "TessarayApp/Workflows/WorkflowPlayer.h"
#include "TestSupport/EnvironmentScope.h"
#include "WorkflowTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaray {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::VirtualPhone;

// A player on the virtual phone whose callbacks write what they see, with the virtual time.
class PlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        player->onStarted = [this](const Workflow& workflow) { log("started " + workflow.name); };
        player->onStepHighlight = [this](const WorkflowStep& step, std::size_t index) {
            log("highlight " + std::to_string(index) + " " + std::string(WorkflowStep::rawValue(step.kind)));
        };
        player->onProgress = [this](std::size_t number, std::size_t count, const std::string& summary) {
            log("progress " + std::to_string(number) + "/" + std::to_string(count) + " " + summary);
        };
        player->onFinished = [this](bool completed) {
            // The end is reported with the flag down and the workflow still set.
            log(std::string("finished ") + (completed ? "true" : "false") + (player->isPlaying() ? " playing" : "") +
                (player->currentWorkflow() ? " with workflow" : "") + (player->playbackTask() ? " with task" : ""));
            finishedAtMs = (phone.clock.now() - phone.origin) / 1'000'000;
        };
    }

    void log(std::string line) { events.push_back(std::move(line)); }
    void play(const Workflow& workflow) { player->play(workflow, phone.control, TouchMap::Mode::portrait); }
    void runAll() {
        while (player->isPlaying()) phone.executor.advance(std::chrono::hours(1));
    }

    VirtualPhone phone;
    std::shared_ptr<WorkflowPlayer> player = WorkflowPlayer::create(phone.executor);
    std::vector<std::string> events;
    std::uint64_t finishedAtMs = 0;
};

Workflow named(const char* name, std::vector<WorkflowStep> steps, std::optional<std::int64_t> latency = {}) {
    return Workflow::make(name, std::move(steps), latency);
}

TEST_F(PlaybackTest, WithoutStepsStartsAndFinishes) {
    play(named("empty", {}));
    EXPECT_THAT(events, ElementsAre("started empty"));  // before play returns
    EXPECT_TRUE(player->isPlaying());
    runAll();
    EXPECT_THAT(events, ElementsAre("started empty", "finished true with workflow"));
    EXPECT_FALSE(player->currentWorkflow());
    EXPECT_FALSE(player->playbackTask());
}

TEST_F(PlaybackTest, ThreeStepsInOrder) {
    play(named("three", {WorkflowStep::tap(0.5, 0.5), WorkflowStep::wait(100), WorkflowStep::button("home")}));
    runAll();
    EXPECT_THAT(events, ElementsAre("started three", "highlight 0 tap", "progress 1/3 Tap 50%, 50%", "highlight 1 wait",
                                    "progress 2/3 Pause 100 ms", "highlight 2 button", "progress 3/3 Button home",
                                    "finished true with workflow"));
    // Fixed timing without a recorded latency: the tap at 40, the wait counted from it within its
    // 200 ms settle, the press at 240 and its 180 ms.
    EXPECT_EQ(finishedAtMs, 240u + 180);
    EXPECT_THAT(phone.control->names(), ElementsAre("reset", "tap 32767,32767", "button home press"));

    // A new playback starts normally after the end.
    events.clear();
    play(named("again", {}));
    runAll();
    EXPECT_THAT(events, ElementsAre("started again", "finished true with workflow"));
}

TEST_F(PlaybackTest, RecordedLatencyChoosesTheTiming) {
    struct Case {
        std::optional<std::int64_t> latency;
        std::uint64_t endsAtMs;
    };
    // The tap at 40; the wait (less half the round trip, at least 40) from it, at least its
    // settle; then the button and its settle.
    for (const Case c : {Case{std::nullopt, 40 + 300 + 180}, Case{0, 40 + 300 + 180}, Case{85, 40 + 258 + 145}}) {
        events.clear();
        const auto startMs = (phone.clock.now() - phone.origin) / 1'000'000;
        play(named("w", {WorkflowStep::tap(0.5, 0.5), WorkflowStep::wait(300), WorkflowStep::button("home")},
                   c.latency));
        runAll();
        EXPECT_EQ(finishedAtMs - startMs, c.endsAtMs) << c.latency.value_or(-1);
    }
}

WorkflowStep typedAtPace(std::string text, std::int64_t ms) {
    WorkflowStep step = WorkflowStep::type(std::move(text));
    step.ms = ms;
    return step;
}

// The phone gets each step when the workflow says: a wait counts from the reference input of the
// step before it (a tap's contact, the last typed character, a key's down), together with that
// step's settle pause rather than after it, and the keyboard reset a step begins with is taken
// out of the wait before it. Recorded typing keeps its pace.
TEST_F(PlaybackTest, StepsKeepTheRecordedSpacing) {
    testing::EnvironmentScope keyboard{"TESSARAY_KB_PHONE", "TESSARAY_KB_PASTE"};
    keyboard.set("TESSARAY_KB_PHONE", std::string("us"));
    struct Case {
        std::optional<std::int64_t> latency;
        std::vector<std::string> timeline;
        std::uint64_t endsAtMs;
    };
    const std::vector<Case> cases = {
        // Fixed timing: the waits as recorded; the typing's settle (1060) ends before its wait.
        {std::nullopt,
         {"0 reset", "40 tap 32767,32767", "480 reset", "540 down 4 a", "585 up 4 a", "840 down 5 b", "885 up 5 b",
          "1220 reset", "1240 down 40", "1290 up 40", "1290 reset", "1330 button home press"},
         1330 + 180},
        // A recorded round trip of 100 ms: each wait 50 ms shorter, the settles 100 ms longer.
        {100,
         {"0 reset", "40 tap 32767,32767", "430 reset", "490 down 4 a", "535 up 4 a", "790 down 5 b", "835 up 5 b",
          "1120 reset", "1140 down 40", "1190 up 40", "1190 reset", "1230 button home press"},
         1230 + 160},
    };
    for (const auto& c : cases) {
        VirtualPhone fresh;
        const auto freshPlayer = WorkflowPlayer::create(fresh.executor);
        std::optional<std::uint64_t> endedAtMs;
        freshPlayer->onFinished = [&](bool) { endedAtMs = (fresh.clock.now() - fresh.origin) / 1'000'000; };
        freshPlayer->play(named("paced",
                                {WorkflowStep::tap(0.5, 0.5), WorkflowStep::wait(500), typedAtPace("ab", 300),
                                 WorkflowStep::wait(400), WorkflowStep::key(40, 0), WorkflowStep::button("home")},
                                c.latency),
                          fresh.control, TouchMap::Mode::portrait);
        while (freshPlayer->isPlaying()) fresh.executor.advance(std::chrono::hours(1));
        EXPECT_THAT(fresh.control->timeline(), ElementsAreArray(c.timeline)) << c.latency.value_or(-1);
        EXPECT_EQ(endedAtMs, c.endsAtMs) << c.latency.value_or(-1);
    }
}

TEST_F(PlaybackTest, PlayWhilePlayingIsIgnored) {
    play(named("first", {WorkflowStep::wait(500)}));
    phone.executor.advance(std::chrono::milliseconds(100));
    play(named("second", {WorkflowStep::wait(100)}));
    EXPECT_EQ(player->currentWorkflow()->name, "first");
    runAll();
    EXPECT_THAT(events, ElementsAre("started first", "highlight 0 wait", "progress 1/1 Pause 500 ms",
                                    "finished true with workflow"));
    EXPECT_EQ(finishedAtMs, 500u);
}

TEST_F(PlaybackTest, CancelBeforeTheFirstStep) {
    play(named("w", {WorkflowStep::tap(0.5, 0.5)}));
    player->playbackTask()->cancel();
    runAll();
    EXPECT_THAT(events, ElementsAre("started w", "finished false with workflow"));
    EXPECT_TRUE(phone.control->calls.empty());
}

TEST_F(PlaybackTest, CancelMidSwipeLiftsTheFingerAndRunsNothingMore) {
    WorkflowStep swipe;
    swipe.kind = WorkflowStep::Kind::swipe;
    swipe.x = 0.5;
    swipe.y = 0.9;
    swipe.x1 = 0.5;
    swipe.y1 = 0.1;
    swipe.ms = 400;
    play(named("w", {swipe, WorkflowStep::tap(0.5, 0.5)}));
    phone.executor.advance(std::chrono::milliseconds(130));
    player->playbackTask()->cancel();
    runAll();
    EXPECT_EQ(events.back(), "finished false with workflow");
    const auto names = phone.control->names();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names.back(), "release " + names[names.size() - 2].substr(std::string("contact ").size()));
    EXPECT_EQ(phone.control->countOf("reset"), 0u);  // the tap never started
    EXPECT_EQ(finishedAtMs, 130u);
}

TEST_F(PlaybackTest, APlayerThatIsGoneEndsItsTaskQuietly) {
    play(named("w", {WorkflowStep::wait(100), WorkflowStep::wait(100)}));
    const auto task = *player->playbackTask();
    phone.executor.advance(std::chrono::milliseconds(50));
    player.reset();
    phone.finish(task);
    EXPECT_NO_THROW(task.get());
    EXPECT_THAT(events, ElementsAre("started w", "highlight 0 wait", "progress 1/2 Pause 100 ms"));
}

}  // namespace
}  // namespace tessaray
