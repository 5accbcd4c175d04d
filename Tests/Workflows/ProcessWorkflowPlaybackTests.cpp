// Workflow playback through the application's control client and its input-socket writer, to
// the real engine and the simulated phone (ctest label integration).

#include "PlaybackRoad.h"
#include "TessarayApp/Workflows/WorkflowPlayer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool holdsUsage(const json& event, int usage) {
    const json& usages = event["usages"];
    return std::find(usages.begin(), usages.end(), usage) != usages.end();
}

class ProcessWorkflowPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::PlaybackRoad::available()) GTEST_SKIP() << "this build has no TessarayEngine or PhoneSimulator";
        road_ = std::make_unique<testing::PlaybackRoad>();
    }

    std::unique_ptr<testing::PlaybackRoad> road_;
};

// A key step right after a tap: the tap holds the writer 205 ms, longer than latency-aware
// timing settles after it, yet the key reaches the phone held for its own 50 ms.
TEST_F(ProcessWorkflowPlayback, AKeyAfterATapReachesThePhoneWithItsOwnHold) {
    const std::uint64_t since = road_->nextEvent();
    // A recorded round trip of 10 ms: the tap settles for 120 ms.
    ASSERT_TRUE(road_->play(Workflow::make("Tap, then a key", {WorkflowStep::tap(0.5, 0.5), WorkflowStep::key(4, 0)}, 10)));

    std::optional<std::uint64_t> releasedAt, downAt, upAt;
    road_->eventsUntil(since, [&](const std::vector<json>& events) {
        for (const json& event : events) {
            const auto at = event["t"].get<std::uint64_t>();
            if (event["kind"] == "hid.touch" && event["phase"] == "release" && !releasedAt) releasedAt = at;
            if (event["kind"] != "hid.keyboard") continue;
            if (!downAt && holdsUsage(event, 4))
                downAt = at;
            else if (downAt && !upAt && !holdsUsage(event, 4))
                upAt = at;
        }
        return upAt.has_value();
    });
    ASSERT_TRUE(releasedAt && downAt && upAt) << road_->engineOutput();
    EXPECT_GT(*downAt, *releasedAt);
    // Queued behind the tap, the key went down and up within a millisecond. The phone's clock
    // reads when it took each report, and a loaded machine can delay the press more than the
    // release: the bound leaves 40 ms of the 50 ms hold for that.
    EXPECT_GE(*upAt - *downAt, 10'000'000u) << "held " << (*upAt - *downAt) / 1000 << " us";
}

// Playback keeps the workflow's pace on the phone: taps, typing at its recorded pace, a key and a
// button reach it in order, each after the waits before it. A busy machine only delays input, so
// no span is shorter than planned by more than the jitter of two deliveries, and the whole run ends within
// a margin of its plan that waits dropped or counted twice fall outside of. How close the pace is
// kept is the playback pace bench's to tell.
TEST_F(ProcessWorkflowPlayback, ThePhoneGetsTheStepsAtTheWorkflowsPace) {
    const testing::PacedWorkflow paced = testing::pacedWorkflow();
    const std::uint64_t since = road_->nextEvent();
    ASSERT_TRUE(road_->play(paced.workflow));
    testing::SeenInput input;
    road_->eventsUntil(since, [&](const std::vector<json>& events) {
        input = testing::seenInput(events);
        return !input.buttonDowns.empty();
    });
    const auto seen = testing::PacedWorkflow::seenTimes(input);
    ASSERT_TRUE(seen) << input.contacts.size() << " contacts, " << input.keyDowns.size() << " keys, "
                      << input.buttonDowns.size() << " buttons";
    const std::vector<std::int64_t>& planned = paced.plannedMs;
    std::string spacing;
    for (std::size_t index = 1; index < seen->size(); ++index) {
        spacing += " " + std::to_string(((*seen)[index] - (*seen)[index - 1]) / 1'000'000) + " ms (planned " +
                   std::to_string(planned[index] - planned[index - 1]) + ")";
    }
    for (std::size_t index = 1; index < seen->size(); ++index) {
        ASSERT_GT((*seen)[index], (*seen)[index - 1]) << "out of order:" << spacing;
        const double ms = static_cast<double>((*seen)[index] - (*seen)[index - 1]) / 1e6;
        const auto plannedSpan = static_cast<double>(planned[index] - planned[index - 1]);
        EXPECT_GE(ms, plannedSpan - std::max(0.25 * plannedSpan, 100.0)) << "step " << index << ":" << spacing;
    }
    const double wholeMs = static_cast<double>(seen->back() - seen->front()) / 1e6;
    EXPECT_LE(wholeMs, 1.5 * static_cast<double>(planned.back())) << spacing;
}

// An engine stopped mid-swipe: the playback does not end "completed", it names the step whose
// input did not reach the phone, and the steps after it never do.
TEST_F(ProcessWorkflowPlayback, AnEngineStoppedMidSwipeEndsThePlaybackAtThatStep) {
    testing::PlaybackRoad& road = *road_;
    // Notes, with its focused field, from its icon (fourth in the first row).
    ASSERT_TRUE(road.play(Workflow::make("Notes", {WorkflowStep::tap(0.875, 0.115), WorkflowStep::wait(800)}, std::nullopt)));
    ASSERT_EQ(road.phoneState()["frontApp"], "com.apple.mobilenotes");
    const std::string before = road.phoneState()["typedText"].get<std::string>();

    const Workflow workflow = Workflow::make(
        "Cut short", {WorkflowStep::swipe(0.5, 0.7, 0.5, 0.3, 2000), WorkflowStep::tap(0.5, 0.5), WorkflowStep::type("lost")}, std::nullopt);
    const auto player = WorkflowPlayer::create(road.mainQueue());
    std::future<bool> completed = std::async(std::launch::async, [&] { return road.play(workflow, player); });
    for (const auto end = std::chrono::steady_clock::now() + 5s;
         !road.phoneState()["finger"]["down"].get<bool>() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);
    road.signalEngine(SIGSTOP);
    const bool allRan = completed.get();
    road.signalEngine(SIGCONT);
    EXPECT_FALSE(allRan);
    std::promise<std::optional<std::string>> read;
    road.mainQueue().post([&] { read.set_value(player->failure()); });
    const std::optional<std::string> failure = read.get_future().get();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->starts_with("Step 1 did not reach the phone: ")) << *failure;
    // The engine, going on, finishes the swipe it had; nothing after it arrives.
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         road.phoneState()["finger"]["down"].get<bool>() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(1s);
    const json state = road.phoneState();
    EXPECT_FALSE(state["finger"]["down"].get<bool>());
    EXPECT_EQ(state["typedText"], before);
}

}  // namespace
}  // namespace tessaray
