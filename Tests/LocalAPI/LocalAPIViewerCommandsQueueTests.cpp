#include "LocalAPITestSupport.h"
#include "RecordingViewerInput.h"
#include "RecordingWorkflowControl.h"
#include "TessarayApp/LocalAPI/LocalAPIFrameFanout.h"
#include "TessarayApp/LocalAPI/LocalAPIViewerCommands.h"
#include "TessarayApp/LocalAPI/LocalAPIViewerCommandsQueue.h"
#include "TessarayApp/LocalAPI/WorkflowLocalAPIPhone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A viewer held back as the server's reader holds one: what the line answers back waits, with
// everything sent after it, until the line has room.
class HeldBackViewer : public std::enable_shared_from_this<HeldBackViewer> {
public:
    static std::shared_ptr<HeldBackViewer> of(std::shared_ptr<LocalAPIViewerCommandsQueue> queue) {
        auto viewer = std::make_shared<HeldBackViewer>(std::move(queue));
        viewer->queue_->setOnRoom([weak = std::weak_ptr<HeldBackViewer>(viewer)] {
            if (const auto self = weak.lock()) self->offer();
        });
        return viewer;
    }
    explicit HeldBackViewer(std::shared_ptr<LocalAPIViewerCommandsQueue> queue) : queue_(std::move(queue)) {}
    void send(const std::string& command) {
        {
            std::lock_guard guard(lock_);
            backlog_.push_back(nlohmann::json::parse(command));
        }
        offer();
    }
    std::size_t heldBack() {
        std::lock_guard guard(lock_);
        return backlog_.size();
    }

private:
    void offer() {
        std::lock_guard guard(lock_);
        while (!backlog_.empty()) {
            auto back = queue_->push(std::move(backlog_.front()));
            if (back) {
                backlog_.front() = std::move(*back);
                return;
            }
            backlog_.pop_front();
        }
    }

    const std::shared_ptr<LocalAPIViewerCommandsQueue> queue_;
    std::mutex lock_;
    std::deque<nlohmann::json> backlog_;
};

// One viewer's line of commands on a virtual clock, its direct input recorded, and input that
// leaves for the phone only when the test says so.
class LocalAPIViewerCommandsQueueTest : public ::testing::Test {
protected:
    LocalAPIViewerCommandsQueueTest() {
        slots.controlProvider = [this] { return control; };
        slots.allowsManualInput = [this] { return !exclusiveOwner; };
        input->holdSends(true);
    }

    std::shared_ptr<LocalAPIViewerCommandsQueue> open() { return open(main); }
    std::shared_ptr<LocalAPIViewerCommandsQueue> open(Executor& executor) {
        LocalAPIViewerCommandsQueue::Binding binding;
        binding.control = [this] { return control; };
        binding.inputFactory = [this](std::shared_ptr<ControlClient>) { return input; };
        binding.run = [this](nlohmann::json command, LocalAPIViewerInputFactory inputFactory) {
            return LocalAPIViewerCommands::run(std::move(command), slots, std::move(inputFactory), phoneFactory, frames);
        };
        opened.push_back(LocalAPIViewerCommandsQueue::create(executor, std::move(binding)));
        return opened.back();
    }
    // Every viewer goes in the end, as the server closes each one: a command still waiting for its
    // input to leave ends then, rather than stay suspended past the test.
    ~LocalAPIViewerCommandsQueueTest() override {
        for (const auto& queue : opened) queue->close();
        main.runUntilIdle();
    }
    void push(LocalAPIViewerCommandsQueue& queue, const std::string& command) {
        queue.push(nlohmann::json::parse(command));
        main.runUntilIdle();
    }
    // Until the viewer's line has run dry on a real queue: each marker that runs lets a draining
    // line take at least one more command, and every command here makes a call but a "let go
    // of everything" with nothing held, which never comes twice in a row.
    void settle(Executor& executor) {
        std::size_t stable = 0;
        for (std::size_t calls = input->calls().size(); stable < 3;) {
            std::promise<void> marker;
            executor.post([&] { marker.set_value(); });
            marker.get_future().wait();
            const std::size_t now = input->calls().size();
            stable = now == calls ? stable + 1 : 0;
            calls = now;
        }
    }
    // Lets the input leave until nothing more waits for it.
    void sendAll() {
        while (input->sendHeld() != 0) main.runUntilIdle();
    }
    // A new line whose first command, a Shift press, has gone out.
    std::shared_ptr<LocalAPIViewerCommandsQueue> openWithShiftHeld() {
        input->clear();
        const auto queue = open();
        push(*queue, R"({"action":"key","usage":225})");
        sendAll();
        return queue;
    }

    VirtualClock clock;
    ManualExecutor main{clock};
    LocalAPISlots slots;
    LocalAPIFrameFanout frames;
    std::shared_ptr<ControlClient> control = testing::idleControlClient();
    std::shared_ptr<testing::RecordingViewerInput> input = std::make_shared<testing::RecordingViewerInput>(clock);
    std::shared_ptr<testing::PhoneRecord> record = std::make_shared<testing::PhoneRecord>();
    LocalAPIPhoneFactory phoneFactory = testing::fakePhoneFactory(record);
    bool exclusiveOwner = false;
    std::vector<std::shared_ptr<LocalAPIViewerCommandsQueue>> opened;
};

TEST_F(LocalAPIViewerCommandsQueueTest, EachCommandWaitsForTheInputBeforeItToLeave) {
    const auto queue = open();
    push(*queue, R"({"action":"tap","x":0.25})");
    push(*queue, R"({"action":"tap","x":0.75})");
    EXPECT_EQ(input->texts(), Strings{"tap 16383 32767"});
    // A key-frame request drives no input and waits for none.
    push(*queue, R"({"action":"keyframe"})");
    EXPECT_TRUE(frames.takeKeyframeRequest());
    sendAll();
    EXPECT_EQ(input->texts(), (Strings{"tap 16383 32767", "tap 49151 32767"}));
}

TEST_F(LocalAPIViewerCommandsQueueTest, AViewerThatGoesDropsWhatWaitsAndLetsGoOfWhatItHolds) {
    const auto queue = open();
    push(*queue, R"({"action":"touch","x":0.25,"y":0.5})");
    push(*queue, R"({"action":"key","usage":4,"char":"a"})");
    push(*queue, R"({"action":"key","char":"b"})");
    for (int i = 0; i < 2000; ++i) queue->push({{"action", "tap"}});
    main.runUntilIdle();
    input->sendHeld();
    main.runUntilIdle();
    input->sendHeld();
    main.runUntilIdle();
    queue->close();
    main.runUntilIdle();
    sendAll();
    main.advance(1min);
    // Key by key, so that a reset does not take keys someone else holds; each by what the engine
    // knows it by, its usage or else its character.
    EXPECT_EQ(input->texts(), (Strings{"contact 16383 32767", "down 4 'a' 0", "down 0 'b' 0", "release 16383 32767",
                                       "up 0 'b' 0", "up 4 '' 0"}));
    // Nothing after the viewer has gone.
    push(*queue, R"({"action":"tap"})");
    EXPECT_EQ(input->texts().size(), 6u);
}

// Lines far longer than the line takes, behind a held Shift, sent by a viewer that is held back
// while the line is full: everything whole goes out, in its order, touch-downs, releases, keys
// and taps; only a move waiting last gives its place to the next move of its press.
TEST_F(LocalAPIViewerCommandsQueueTest, AFullLineHoldsTheViewerBackAndLosesNothingWhole) {
    constexpr int full = static_cast<int>(LocalAPIViewerCommandsQueue::maxWaiting);
    const auto contact = [](int x) { return R"({"action":"touch","x":)" + std::to_string(x / 1000.0) + R"(,"y":0.5})"; };
    const auto contactOut = [](int x) {
        return "contact " + std::to_string(static_cast<int>(x / 1000.0 * 65535)) + " 32767";
    };
    const std::string release = R"({"action":"touch","type":"release","x":0.5,"y":0.5})";
    const std::string releaseOut = "release 32767 32767";
    const std::string keyDown = R"({"action":"key","usage":4})";
    const std::string keyUp = R"({"action":"key","usage":4,"down":false})";
    const std::string tap = R"({"action":"tap","x":0.25,"y":0.5})";
    const std::string tapOut = "tap 16383 32767";
    struct Case {
        const char* name;
        Strings sent;
        Strings out;
    };
    std::vector<Case> cases;
    {
        // The moves past the line's end come down to the last one.
        Case c{"a drag longer than the line, its lift and a tap", {}, {}};
        for (int x = 0; x <= 2 * full; ++x) c.sent.push_back(contact(x));
        c.sent.insert(c.sent.end(), {release, tap});
        for (int x = 0; x < full - 1; ++x) c.out.push_back(contactOut(x));
        c.out.insert(c.out.end(), {contactOut(2 * full), releaseOut, tapOut});
        cases.push_back(std::move(c));
    }
    {
        Case c{"taps and keys past the line's end", {}, {}};
        for (int i = 0; i < 2 * full; ++i) {
            c.sent.insert(c.sent.end(), {tap, keyDown, keyUp});
            c.out.insert(c.out.end(), {tapOut, "down 4 '' 0", "up 4 '' 0"});
        }
        cases.push_back(std::move(c));
    }
    {
        // Each round's touch-down and release go out, whatever the line holds when they come.
        Case c{"gestures of two contacts, a lift, a key and a tap", {}, {}};
        for (int round = 0; round < full; ++round) {
            c.sent.insert(c.sent.end(), {contact(round), contact(round + 1), release, keyDown, keyUp, tap});
            c.out.insert(c.out.end(),
                         {contactOut(round), contactOut(round + 1), releaseOut, "down 4 '' 0", "up 4 '' 0", tapOut});
        }
        cases.push_back(std::move(c));
    }
    {
        // A key between two contacts leaves the second a press of its own: it is never replaced.
        Case c{"a key among the moves", {}, {}};
        for (int x = 0; x < 2 * full; ++x) c.sent.insert(c.sent.end(), {contact(x), keyDown, keyUp});
        c.sent.push_back(release);
        for (int x = 0; x < 2 * full; ++x) c.out.insert(c.out.end(), {contactOut(x), "down 4 '' 0", "up 4 '' 0"});
        c.out.push_back(releaseOut);
        cases.push_back(std::move(c));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto queue = openWithShiftHeld();
        const auto viewer = HeldBackViewer::of(queue);
        for (const auto& command : c.sent) viewer->send(command);
        main.runUntilIdle();
        EXPECT_GT(viewer->heldBack(), 0u);
        sendAll();
        EXPECT_EQ(viewer->heldBack(), 0u);
        Strings out = input->texts();
        out.erase(out.begin());  // the Shift
        EXPECT_EQ(out, c.out);
        queue->close();
        main.runUntilIdle();
        sendAll();
    }
}

// What a phone holds once it has taken `input` in order: the finger, and each key by its usage (or
// its character when the usage is 0), as the engine names held keys.
struct HeldOnThePhone {
    bool finger = false;
    std::set<std::string> keys;
};
HeldOnThePhone heldAfter(const Strings& input) {
    HeldOnThePhone held;
    for (const auto& call : input) {
        if (call.starts_with("contact ")) {
            held.finger = true;
        } else if (call.starts_with("release ") || call.starts_with("releaseTouch ") || call.starts_with("tap ")) {
            held.finger = false;
        } else if (call == "keyboardReset") {
            held.keys.clear();
        } else if (call.starts_with("down ") || call.starts_with("up ")) {
            const auto usageStart = call.find(' ') + 1;
            const auto usageEnd = call.find(' ', usageStart);
            const std::string usage = call.substr(usageStart, usageEnd - usageStart);
            const std::string key = usage != "0" ? usage : call.substr(usageEnd + 1, call.rfind(' ') - usageEnd - 1);
            if (call.starts_with("down ")) held.keys.insert(key);
            else held.keys.erase(key);
        }
    }
    return held;
}

// Faster than the main executor takes them: the line is bounded on its way there too, and what
// it does not take it answers back, as it was sent, to wait with the viewer.
TEST_F(LocalAPIViewerCommandsQueueTest, AFloodIsBoundedBeforeItReachesTheMainExecutor) {
    const auto queue = open();
    push(*queue, R"({"action":"touch","x":0.25,"y":0.5})");
    sendAll();
    std::size_t answeredBack = 0;
    for (int i = 0; i < 1000; ++i) {
        for (const nlohmann::json& command : {nlohmann::json{{"action", "tap"}, {"x", i / 1000.0}},
                                              nlohmann::json{{"action", "touch"}, {"type", "release"}}}) {
            const auto back = queue->push(command);
            if (!back) continue;
            ++answeredBack;
            EXPECT_EQ(*back, command);
        }
    }
    EXPECT_LE(main.pendingCount(), LocalAPIViewerCommandsQueue::maxWaiting + 1);
    EXPECT_EQ(answeredBack, 2000 - LocalAPIViewerCommandsQueue::maxWaiting);
    main.runUntilIdle();
    sendAll();
    EXPECT_EQ(input->texts().size(), LocalAPIViewerCommandsQueue::maxWaiting + 1);
}

struct PressAndRelease {
    const char* name;
    const char* press;
    const char* release;
};
const PressAndRelease pressesAndReleases[] = {
    {"contact, touch release", R"({"action":"touch","x":0.25,"y":0.5})",
     R"({"action":"touch","type":"release","x":0.25,"y":0.5})"},
    {"contact, release_touch", R"({"action":"touch","x":0.25,"y":0.5})",
     R"({"action":"release_touch","x":0.25,"y":0.5,"pressedAt":0})"},
    {"key down, key up", R"({"action":"key","usage":4})", R"({"action":"key","down":false,"usage":4})"},
};

// The line fills while the main executor has not taken the viewer's commands, and more presses
// and a release arrive while it runs: the viewer's last release still wins over every press it
// sent before it, and nothing stays held while the viewer stays.
TEST_F(LocalAPIViewerCommandsQueueTest, TheLastReleaseWinsOverAFloodThatArrivesWhileTheMainExecutorRuns) {
    for (const auto& c : pressesAndReleases) {
        SCOPED_TRACE(c.name);
        input->clear();
        const auto queue = open();
        const auto viewer = HeldBackViewer::of(queue);
        for (int i = 0; i < 4; ++i) viewer->send(c.press);
        main.post([&] {
            for (int i = 0; i < 4; ++i) viewer->send(c.press);
            viewer->send(c.release);
        });
        for (int i = 0; i < 60; ++i) viewer->send(c.press);
        viewer->send(c.release);
        main.runUntilIdle();
        sendAll();
        const auto held = heldAfter(input->texts());
        EXPECT_FALSE(held.finger) << ::testing::PrintToString(input->texts());
        EXPECT_EQ(held.keys, std::set<std::string>{}) << ::testing::PrintToString(input->texts());
    }
}

// The same on a real main queue: each burst arrives while the queue is stalled, with a step of its
// own that sends as many presses as the queue took before it, and a release, while it runs. The
// bursts meet the queue still at the one before; the last meets an idle one.
TEST_F(LocalAPIViewerCommandsQueueTest, TheLastReleaseWinsOverBurstsAgainstAStalledMainQueue) {
    input->holdSends(false);
    SerialQueue busyMain("test.busy-main");
    for (const auto& c : pressesAndReleases) {
        SCOPED_TRACE(c.name);
        input->clear();
        const auto queue = open(busyMain);
        const auto viewer = HeldBackViewer::of(queue);
        const auto burst = [&](int presses) {
            std::promise<void> stall;
            busyMain.post([stalled = stall.get_future().share()] { stalled.wait(); });
            for (int i = 0; i < presses; ++i) viewer->send(c.press);
            busyMain.post([&, presses] {
                for (int i = 0; i < presses; ++i) viewer->send(c.press);
                viewer->send(c.release);
            });
            for (int i = 0; i < 2 * static_cast<int>(LocalAPIViewerCommandsQueue::maxWaiting); ++i) viewer->send(c.press);
            viewer->send(c.release);
            stall.set_value();
        };
        for (int i = 0; i < 20; ++i) burst(1 + i % 8);
        settle(busyMain);
        burst(4);
        settle(busyMain);
        EXPECT_EQ(viewer->heldBack(), 0u);
        const auto held = heldAfter(input->texts());
        EXPECT_FALSE(held.finger);
        EXPECT_EQ(held.keys, std::set<std::string>{});
        queue->close();
        settle(busyMain);
    }
}

TEST_F(LocalAPIViewerCommandsQueueTest, OnlyWhatWentOutIsLetGo) {
    const auto queue = open();
    push(*queue, R"({"action":"touch","x":0.25,"y":0.5})");
    sendAll();
    // A playback takes the phone: the viewer's presses are dropped, and its release when it goes
    // lifts only its own finger, where that went out.
    exclusiveOwner = true;
    push(*queue, R"({"action":"touch","x":0.75,"y":0.5})");
    push(*queue, R"({"action":"key","usage":4})");
    sendAll();
    queue->close();
    main.runUntilIdle();
    EXPECT_EQ(input->texts(), (Strings{"contact 16383 32767", "release 16383 32767"}));

    input->clear();
    const auto second = open();
    push(*second, R"({"action":"touch"})");
    push(*second, R"({"action":"key","usage":4})");
    second->close();
    main.runUntilIdle();
    EXPECT_EQ(input->texts(), Strings{});
}

TEST_F(LocalAPIViewerCommandsQueueTest, TypingEndsWhenTheViewerGoes) {
    auto phone = std::make_shared<testing::RecordingWorkflowControl>(clock);
    phoneFactory = [phone](std::shared_ptr<ControlClient>, TouchMap::Mode mode) {
        return std::make_unique<WorkflowLocalAPIPhone>(phone, mode);
    };
    const auto queue = open();
    push(*queue, R"({"action":"type","text":")" + std::string(300, 'a') + R"("})");
    main.advance(1s);
    const std::uint64_t goneAt = clock.now();
    queue->close();
    main.advance(1min);
    const auto calls = phone->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_LT(calls.size(), 60u);
    EXPECT_TRUE(calls.back().text.starts_with("up ")) << calls.back().text;
    for (const auto& call : calls) {
        if (call.text.starts_with("down ")) {
            EXPECT_LT(call.at, goneAt);
        }
    }
}

}  // namespace
}  // namespace tessaray
