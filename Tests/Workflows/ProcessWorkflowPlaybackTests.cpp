// Workflow playback through the application's control client and its input-socket writer, to
// the real engine and the simulated phone (ctest label integration).

#include "ControlKit/ControlClient.h"
#include "Support/Executor.h"
#include "TessarayApp/Workflows/WorkflowControl.h"
#include "TessarayApp/Workflows/WorkflowPlayer.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool holdsUsage(const json& event, int usage) {
    const json& usages = event["usages"];
    return std::find(usages.begin(), usages.end(), usage) != usages.end();
}

// The simulated phone on a US layout behind the real engine, and the application's control
// client on the engine's input socket.
class ProcessWorkflowPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        if (testing::tessarayEnginePath().empty() || testing::phoneSimulatorPath().empty())
            GTEST_SKIP() << "this build has no TessarayEngine or PhoneSimulator";
        keyboard_.set("TESSARAY_KB_PHONE", std::string("us"));
        keyboard_.set("TESSARAY_KB_PASTE", std::nullopt);
        simulator_ = std::make_unique<testing::SimulatorProcess>(std::vector<std::string>{"--keyboard", "us"});
        engine_ = std::make_unique<testing::EngineProcess>(
            testing::tessarayEnginePath(), std::vector<std::string>{"--udid", testing::SimulatorProcess::udid, "--http-port", "0"},
            std::map<std::string, std::string>{{"USBMUXD_SOCKET_ADDRESS", simulator_->usbmuxSocketAddress()},
                                               {"TESSARAY_HID_SOCK", folder_.file("hid.sock")},
                                               {"TESSARAY_VIDEO_SOCK", folder_.file("video.sock")},
                                               {"TESSARAY_VIDEO_SHM", folder_.file("video.shm")},
                                               {"TESSARAY_RSD_PATH", folder_.file("rsd.json")}});
        const std::optional<std::string> line = engine_->waitForLine("INFO control http://127.0.0.1:");
        ASSERT_TRUE(line) << engine_->output();
        client_ = ControlClient::create("http://127.0.0.1:" + line->substr(line->rfind(':') + 1));
        client_->setHidSocketPath(folder_.file("hid.sock"));
    }

    std::uint64_t nextEvent() { return simulator_->control({{"op", "events"}})["next"].get<std::uint64_t>(); }

    json phoneState() { return simulator_->control({{"op", "state"}})["state"]; }

    // Plays the workflow on a main queue of the test's own; whether every step ran.
    bool play(const Workflow& workflow) { return play(workflow, WorkflowPlayer::create(main_)); }
    bool play(const Workflow& workflow, const std::shared_ptr<WorkflowPlayer>& player) {
        std::promise<bool> finished;
        player->onFinished = [&finished](bool completed) { finished.set_value(completed); };
        main_.post([&] { player->play(workflow, WorkflowControl::forClient(client_), TouchMap::Mode::portrait); });
        auto ended = finished.get_future();
        if (ended.wait_for(30s) != std::future_status::ready) return false;
        return ended.get();
    }

    // The phone's log after `since`, read until `complete` holds of it or 10 s have passed.
    std::vector<json> eventsUntil(std::uint64_t since, const std::function<bool(const std::vector<json>&)>& complete) {
        std::vector<json> events;
        for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            for (;;) {
                const json reply = simulator_->control({{"op", "events"}, {"since", since}});
                if (reply["events"].empty()) break;
                events.insert(events.end(), reply["events"].begin(), reply["events"].end());
                since = reply["next"].get<std::uint64_t>();
            }
            if (complete(events)) break;
            std::this_thread::sleep_for(20ms);
        }
        return events;
    }

    testing::EnvironmentScope keyboard_;
    testing::TempDir folder_;
    std::unique_ptr<testing::SimulatorProcess> simulator_;
    std::unique_ptr<testing::EngineProcess> engine_;
    std::shared_ptr<ControlClient> client_;
    SerialQueue main_{"tessaray.test-main"};
};

// A key step right after a tap: the tap holds the writer 205 ms, longer than latency-aware
// timing settles after it, yet the key reaches the phone held for its own 50 ms.
TEST_F(ProcessWorkflowPlayback, AKeyAfterATapReachesThePhoneWithItsOwnHold) {
    const std::uint64_t since = nextEvent();
    // A recorded round trip of 10 ms: the tap settles for 120 ms.
    ASSERT_TRUE(play(Workflow::make("Tap, then a key", {WorkflowStep::tap(0.5, 0.5), WorkflowStep::key(4, 0)}, 10)));

    std::optional<std::uint64_t> releasedAt, downAt, upAt;
    eventsUntil(since, [&](const std::vector<json>& events) {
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
    ASSERT_TRUE(releasedAt && downAt && upAt) << engine_->output();
    EXPECT_GT(*downAt, *releasedAt);
    // Queued behind the tap, the key went down and up within a millisecond.
    EXPECT_GE(*upAt - *downAt, 30'000'000u) << "held " << (*upAt - *downAt) / 1000 << " us";
}

WorkflowStep pacedTyping(std::string text, std::int64_t ms) {
    WorkflowStep step = WorkflowStep::type(std::move(text));
    step.ms = ms;
    return step;
}

// The moments the phone saw each step's reference input: a tap's first contact, every key going
// down, a button's press; in nanoseconds of the phone's clock.
struct SeenInput {
    std::vector<std::uint64_t> contacts;
    std::vector<std::uint64_t> keyDowns;
    std::vector<std::uint64_t> buttonDowns;
};

SeenInput seenInput(const std::vector<json>& events) {
    SeenInput input;
    bool touching = false;
    std::set<int> held;
    for (const json& event : events) {
        const auto at = event["t"].get<std::uint64_t>();
        if (event["kind"] == "hid.touch") {
            const bool contact = event["phase"] == "contact";
            if (contact && !touching) input.contacts.push_back(at);
            touching = contact;
        } else if (event["kind"] == "hid.keyboard") {
            const auto usages = event["usages"].get<std::set<int>>();
            if (std::any_of(usages.begin(), usages.end(), [&](int usage) { return !held.contains(usage); }))
                input.keyDowns.push_back(at);
            held = usages;
        } else if (event["kind"] == "hid.button" && event["down"] == true) {
            input.buttonDowns.push_back(at);
        }
    }
    return input;
}

// Playback keeps the workflow's own pace on the phone: taps, typing at its recorded pace, a key
// and a button reach it when the waits between them say, within 5 % over the whole run.
TEST_F(ProcessWorkflowPlayback, ThePhoneGetsTheStepsAtTheWorkflowsPace) {
    // A recorded round trip of 20 ms: each wait plays 10 ms shorter.
    const Workflow workflow = Workflow::make(
        "Paced",
        {WorkflowStep::tap(0.875, 0.115), WorkflowStep::wait(800), pacedTyping("hello world", 1100), WorkflowStep::wait(600),
         WorkflowStep::key(40, 0), WorkflowStep::wait(500), pacedTyping("ok", 150), WorkflowStep::wait(700),
         WorkflowStep::tap(0.5, 0.5), WorkflowStep::wait(400), WorkflowStep::button("volume-up")},
        20);
    // When each reference input is due, in ms from the first contact: the first and the last key
    // of the typing, the Return, the second typing's keys, the tap, the button.
    const std::vector<std::int64_t> plannedMs = {0, 790, 1890, 2480, 2970, 3120, 3810, 4200};

    const std::uint64_t since = nextEvent();
    ASSERT_TRUE(play(workflow));
    SeenInput input;
    eventsUntil(since, [&](const std::vector<json>& events) {
        input = seenInput(events);
        return !input.buttonDowns.empty();
    });
    ASSERT_EQ(input.contacts.size(), 2u);
    ASSERT_EQ(input.keyDowns.size(), 14u);
    ASSERT_EQ(input.buttonDowns.size(), 1u);
    const std::vector<std::uint64_t> seen = {input.contacts[0], input.keyDowns[0],  input.keyDowns[10],
                                             input.keyDowns[11], input.keyDowns[12], input.keyDowns[13],
                                             input.contacts[1], input.buttonDowns[0]};
    std::string spacing;
    for (std::size_t index = 1; index < seen.size(); ++index) {
        spacing += " " + std::to_string((seen[index] - seen[index - 1]) / 1'000'000) + " ms (planned " +
                   std::to_string(plannedMs[index] - plannedMs[index - 1]) + ")";
    }
    const auto within = [](std::uint64_t fromNs, std::uint64_t toNs, std::int64_t plannedMs) {
        return std::abs(static_cast<double>(toNs - fromNs) / 1e6 - static_cast<double>(plannedMs)) <= 0.05 * plannedMs;
    };
    EXPECT_TRUE(within(seen.front(), seen.back(), plannedMs.back())) << spacing;
    // The typing of eleven characters over 1.1 s.
    EXPECT_TRUE(within(seen[1], seen[2], plannedMs[2] - plannedMs[1])) << spacing;
    EXPECT_TRUE(within(seen[0], seen[1], plannedMs[1])) << spacing;
}

// An engine stopped mid-swipe: the playback does not end "completed", it names the step whose
// input did not reach the phone, and the steps after it never do.
TEST_F(ProcessWorkflowPlayback, AnEngineStoppedMidSwipeEndsThePlaybackAtThatStep) {
    // Notes, with its focused field, from its icon (fourth in the first row).
    ASSERT_TRUE(play(Workflow::make("Notes", {WorkflowStep::tap(0.875, 0.115), WorkflowStep::wait(800)}, std::nullopt)));
    ASSERT_EQ(phoneState()["frontApp"], "com.apple.mobilenotes");
    const std::string before = phoneState()["typedText"].get<std::string>();

    const Workflow workflow = Workflow::make(
        "Cut short", {WorkflowStep::swipe(0.5, 0.7, 0.5, 0.3, 2000), WorkflowStep::tap(0.5, 0.5), WorkflowStep::type("lost")}, std::nullopt);
    const auto player = WorkflowPlayer::create(main_);
    std::future<bool> completed = std::async(std::launch::async, [&] { return play(workflow, player); });
    for (const auto end = std::chrono::steady_clock::now() + 5s;
         !phoneState()["finger"]["down"].get<bool>() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);
    engine_->signal(SIGSTOP);
    const bool allRan = completed.get();
    engine_->signal(SIGCONT);
    EXPECT_FALSE(allRan);
    std::promise<std::optional<std::string>> read;
    main_.post([&] { read.set_value(player->failure()); });
    const std::optional<std::string> failure = read.get_future().get();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->starts_with("Step 1 did not reach the phone: ")) << *failure;
    // The engine, going on, finishes the swipe it had; nothing after it arrives.
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         phoneState()["finger"]["down"].get<bool>() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(1s);
    const json state = phoneState();
    EXPECT_FALSE(state["finger"]["down"].get<bool>());
    EXPECT_EQ(state["typedText"], before);
}

}  // namespace
}  // namespace tessaray
