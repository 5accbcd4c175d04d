#include "LocalAPITestSupport.h"
#include "RecordingViewerInput.h"
#include "RecordingWorkflowControl.h"
#include "TessarayApp/LocalAPI/LocalAPIFrameFanout.h"
#include "TessarayApp/LocalAPI/LocalAPIViewerCommands.h"
#include "TessarayApp/LocalAPI/LocalAPIViewerCommandsQueue.h"
#include "TessarayApp/LocalAPI/WorkflowLocalAPIPhone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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

    std::shared_ptr<LocalAPIViewerCommandsQueue> open() {
        LocalAPIViewerCommandsQueue::Binding binding;
        binding.control = [this] { return control; };
        binding.inputFactory = [this](std::shared_ptr<ControlClient>) { return input; };
        binding.run = [this](nlohmann::json command, LocalAPIViewerInputFactory inputFactory) {
            return LocalAPIViewerCommands::run(std::move(command), slots, std::move(inputFactory), phoneFactory, frames);
        };
        opened.push_back(LocalAPIViewerCommandsQueue::create(main, std::move(binding)));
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
    // Lets the input leave until nothing more waits for it.
    void sendAll() {
        while (input->sendHeld() != 0) main.runUntilIdle();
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

TEST_F(LocalAPIViewerCommandsQueueTest, AFullLineRefusesPressesButNeverARelease) {
    const auto queue = open();
    push(*queue, R"({"action":"touch","x":0.25,"y":0.5})");
    for (std::size_t i = 0; i < 2 * LocalAPIViewerCommandsQueue::maxWaiting; ++i)
        push(*queue, R"({"action":"touch","x":0.5,"y":0.5})");
    push(*queue, R"({"action":"key","down":false,"usage":4})");
    push(*queue, R"({"action":"release_touch","x":0.5,"y":0.5})");
    sendAll();
    // The waiting moves never went out, so the first release lifts the finger where it is; the
    // second finds room and goes out as it came.
    EXPECT_EQ(input->texts(), (Strings{"contact 16383 32767", "release 16383 32767",
                                       "releaseTouch 32767 32767 140000 " + std::to_string(clock.now())}));
    // With room again, presses are taken.
    push(*queue, R"({"action":"tap"})");
    EXPECT_EQ(input->texts().back(), "tap 32767 32767");
}

// Faster than the main executor takes them: the flood is bounded on its way there too, and its
// releases come down to one.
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
    EXPECT_EQ(std::count(made.begin(), made.end(), "release 16383 32767"), 1);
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
    for (const auto& call : calls)
        if (call.text.starts_with("down ")) EXPECT_LT(call.at, goneAt);
}

}  // namespace
}  // namespace tessaray
