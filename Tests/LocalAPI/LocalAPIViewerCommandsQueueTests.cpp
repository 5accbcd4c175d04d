#include "LocalAPITestSupport.h"
#include "RecordingViewerInput.h"
#include "RecordingWorkflowControl.h"
#include "TessarayApp/LocalAPI/LocalAPIFrameFanout.h"
#include "TessarayApp/LocalAPI/LocalAPIViewerCommands.h"
#include "TessarayApp/LocalAPI/LocalAPIViewerCommandsQueue.h"
#include "TessarayApp/LocalAPI/WorkflowLocalAPIPhone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <initializer_list>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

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

struct FullLineRelease {
    const char* name;
    // Commands waiting among the line's moves.
    std::vector<const char*> waiting;
    const char* release;
    // The moves waiting go out before the release: it does not lift the finger.
    bool movesGoOut;
    // What goes out for the line after the moves that do.
    Strings letGo;
};
const FullLineRelease fullLineReleases[] = {
    {"touch release", {}, R"({"action":"touch","type":"release","x":0.5,"y":0.5})", false, {"release 32767 32767"}},
    {"release_touch", {}, R"({"action":"release_touch","x":0.5,"y":0.5,"pressedAt":7})", false,
     {"releaseTouch 32767 32767 140000 7"}},
    {"key release", {}, R"({"action":"key","down":false,"usage":225})", true, {"up 225 '' 0"}},
    {"key_reset", {}, R"({"action":"key_reset"})", true, {"up 225 '' 0"}},
    {"release of a key not held", {}, R"({"action":"key","down":false,"usage":4})", true, {}},
    {"touch release behind a waiting key release", {R"({"action":"key","down":false,"usage":225})"},
     R"({"action":"touch","type":"release"})", false, {"up 225 '' 0", "release 32767 32767"}},
    {"touch release behind a waiting key press", {R"({"action":"key","usage":4,"mods":1})"},
     R"({"action":"touch","type":"release"})", false, {"down 4 '' 1", "release 32767 32767"}},
};

// A held Shift and a finger that went out, then a line full of moves that never went out. A press
// that finds the line full is dropped; a release is not, and everything the line took still goes
// out in its order, but the moves before a release of the finger, which no longer matter.
TEST_F(LocalAPIViewerCommandsQueueTest, AFullLineRefusesPressesButNeverARelease) {
    for (const auto& c : fullLineReleases) {
        SCOPED_TRACE(c.name);
        const auto queue = openWithShiftHeld();
        // The first move goes out; the rest wait behind it.
        for (std::size_t i = 0; i < 2 * LocalAPIViewerCommandsQueue::maxWaiting; ++i) {
            push(*queue, R"({"action":"touch","x":0.5,"y":0.5})");
            if (i == LocalAPIViewerCommandsQueue::maxWaiting / 2)
                for (const char* waiting : c.waiting) push(*queue, waiting);
        }
        push(*queue, c.release);
        sendAll();
        Strings expected{"down 225 '' 0", "contact 32767 32767"};
        if (c.movesGoOut) expected.insert(expected.end(), LocalAPIViewerCommandsQueue::maxWaiting, "contact 32767 32767");
        expected.insert(expected.end(), c.letGo.begin(), c.letGo.end());
        EXPECT_EQ(input->texts(), expected);
        // With room again, presses are taken.
        push(*queue, R"({"action":"tap"})");
        sendAll();
        EXPECT_EQ(input->texts().back(), "tap 32767 32767");
        queue->close();
        main.runUntilIdle();
        sendAll();
    }
}

// A line of moves filled to its end, behind the move that went out, and then a tap. The moves
// before a release of the finger no longer matter, so they make room for the tap, whether that
// release found the line full or took its last place; moves no lift follows still matter, and the
// tap is dropped.
TEST_F(LocalAPIViewerCommandsQueueTest, ATapBehindAFullLinesLiftTakesThePlaceOfTheMovesBeforeIt) {
    const std::string move = R"({"action":"touch","x":0.5,"y":0.5})";
    const std::string release = R"({"action":"touch","type":"release","x":0.5,"y":0.5})";
    const auto moves = [&](std::size_t count) { return Strings(count, move); };
    const auto contacts = [](std::size_t count) { return Strings(count, "contact 32767 32767"); };
    const auto joined = [](std::initializer_list<Strings> parts) {
        Strings all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    constexpr std::size_t full = LocalAPIViewerCommandsQueue::maxWaiting;
    const std::string tap = "tap 16383 32767";
    const struct {
        const char* name;
        Strings line;
        // What goes out after the first move.
        Strings out;
    } cases[] = {
        {"a touch release in the last place", joined({moves(full - 1), {release}}), {"release 32767 32767", tap}},
        {"a release_touch in the last place", joined({moves(full - 1), {R"({"action":"release_touch","pressedAt":7})"}}),
         {"releaseTouch 32767 32767 140000 7", tap}},
        {"a touch release that found the line full", joined({moves(full), {release}}), {"release 32767 32767", tap}},
        {"a lift before another drag", joined({moves(31), {release}, moves(32)}),
         joined({{"release 32767 32767"}, contacts(32), {tap}})},
        {"a key press among the moves", joined({moves(30), {R"({"action":"key","usage":4})"}, moves(32), {release}}),
         {"down 4 '' 0", "release 32767 32767", tap}},
        {"no lift", moves(full), contacts(full)},
        {"a key release in the last place", joined({moves(full - 1), {R"({"action":"key","down":false,"usage":225})"}}),
         joined({contacts(full - 1), {"up 225 '' 0"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto queue = openWithShiftHeld();
        push(*queue, move);
        for (const auto& command : c.line) push(*queue, command);
        push(*queue, R"({"action":"tap","x":0.25,"y":0.5})");
        sendAll();
        EXPECT_EQ(input->texts(), joined({{"down 225 '' 0", "contact 32767 32767"}, c.out}));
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

// Faster than the main executor takes them: the flood is bounded on its way there too, and the
// finger ends lifted.
TEST_F(LocalAPIViewerCommandsQueueTest, AFloodIsBoundedBeforeItReachesTheMainExecutor) {
    const auto queue = open();
    push(*queue, R"({"action":"touch","x":0.25,"y":0.5})");
    sendAll();
    for (int i = 0; i < 1000; ++i) {
        queue->push({{"action", "tap"}});
        queue->push({{"action", "touch"}, {"type", "release"}});
    }
    EXPECT_LE(main.pendingCount(), LocalAPIViewerCommandsQueue::maxWaiting + 1);
    main.runUntilIdle();
    sendAll();
    const auto made = input->texts();
    ASSERT_FALSE(made.empty());
    EXPECT_LE(made.size(), LocalAPIViewerCommandsQueue::maxWaiting + 2);
    EXPECT_FALSE(heldAfter(made).finger) << ::testing::PrintToString(made);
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
        const auto press = nlohmann::json::parse(c.press);
        const auto release = nlohmann::json::parse(c.release);
        for (int i = 0; i < 4; ++i) queue->push(press);
        main.post([&] {
            for (int i = 0; i < 4; ++i) queue->push(press);
            queue->push(release);
        });
        for (int i = 0; i < 60; ++i) queue->push(press);
        queue->push(release);
        main.runUntilIdle();
        sendAll();
        const auto held = heldAfter(input->texts());
        EXPECT_FALSE(held.finger) << ::testing::PrintToString(input->texts());
        EXPECT_EQ(held.keys, std::set<std::string>{}) << ::testing::PrintToString(input->texts());
    }
}

// The same on a real main queue: each burst arrives while the queue is stalled, with a step of its
// own that pushes as many presses as the queue took before it, and a release, while it runs. The
// bursts meet the queue still at the one before; the last meets an idle one, as in the flood above.
TEST_F(LocalAPIViewerCommandsQueueTest, TheLastReleaseWinsOverBurstsAgainstAStalledMainQueue) {
    input->holdSends(false);
    SerialQueue busyMain("test.busy-main");
    for (const auto& c : pressesAndReleases) {
        SCOPED_TRACE(c.name);
        input->clear();
        const auto queue = open(busyMain);
        const auto press = nlohmann::json::parse(c.press);
        const auto release = nlohmann::json::parse(c.release);
        const auto burst = [&](int presses) {
            std::promise<void> stall;
            busyMain.post([stalled = stall.get_future().share()] { stalled.wait(); });
            for (int i = 0; i < presses; ++i) queue->push(press);
            busyMain.post([&, presses] {
                for (int i = 0; i < presses; ++i) queue->push(press);
                queue->push(release);
            });
            for (int i = 0; i < 2 * LocalAPIViewerCommandsQueue::maxWaiting; ++i) queue->push(press);
            queue->push(release);
            stall.set_value();
        };
        for (int i = 0; i < 20; ++i) burst(1 + i % 8);
        settle(busyMain);
        burst(4);
        settle(busyMain);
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
