#include "TessarayApp/Workflows/WorkflowPlayer.h"
#include "WorkflowTestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace tessaray {
namespace {

// Writes down the calls as they come, from whatever thread, and whether they came on `queue`.
class ThreadRecordingControl final : public WorkflowControl {
public:
    explicit ThreadRecordingControl(const Executor& queue) : queue_(queue) {}
    void keyboardReset() override { record("reset"); }
    void tap(int x, int y) override { record("tap " + std::to_string(x) + "," + std::to_string(y)); }
    void touch(const std::string& type, int x, int y) override {
        record(type + " " + std::to_string(x) + "," + std::to_string(y));
    }
    void key(bool down, std::uint16_t usage, const std::string&, std::uint8_t) override {
        record((down ? "down " : "up ") + std::to_string(usage));
    }
    void button(const std::string& name, const std::string&) override { record("button " + name); }
    void swipeUp() override { record("swipeUp"); }
    void swipeDown() override { record("swipeDown"); }

    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }
    bool allOnQueue() const {
        std::lock_guard lock(mutex_);
        return allOnQueue_;
    }

private:
    void record(std::string what) {
        std::lock_guard lock(mutex_);
        names_.push_back(std::move(what));
        allOnQueue_ = allOnQueue_ && queue_.isCurrent();
    }

    const Executor& queue_;
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
    bool allOnQueue_ = true;
};

WorkflowStep swipe300() {
    WorkflowStep step;
    step.kind = WorkflowStep::Kind::swipe;
    step.x = 0.1;
    step.y = 0.9;
    step.x1 = 0.8;
    step.y1 = 0.2;
    step.ms = 300;
    return step;
}

// Blocks the queue's thread from `after` on until `release` is set, and says when it began.
struct Stall {
    std::promise<void> began;
    std::promise<void> release;
};

void stallQueue(SerialQueue& queue, Nanoseconds after, const std::shared_ptr<Stall>& stall) {
    queue.postAfter(after, [stall] {
        stall->began.set_value();
        stall->release.get_future().wait();
    });
}

TEST(WorkflowExecutorThreads, AStalledThreadStillDeliversEveryPointInOrderAndTheReleaseLast) {
    testing::VirtualPhone reference;
    reference.runToEnd(WorkflowPlayer::run(swipe300(), reference.control, TouchMap::Mode::portrait, true, {}));

    SerialQueue queue("tessaray-test.workflow-main");
    const auto control = std::make_shared<ThreadRecordingControl>(queue);
    const auto stall = std::make_shared<Stall>();
    stallQueue(queue, std::chrono::milliseconds(60), stall);
    auto handle = spawn(queue, WorkflowPlayer::run(swipe300(), control, TouchMap::Mode::portrait, true, {}));
    stall->began.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // well past several planned points
    stall->release.set_value();
    EXPECT_NO_THROW(handle.get());
    EXPECT_EQ(control->names(), reference.control->names());
    EXPECT_TRUE(control->allOnQueue());
}

TEST(WorkflowExecutorThreads, ACancelDuringTheStallLiftsTheFingerAtTheLastPointSent) {
    SerialQueue queue("tessaray-test.workflow-main");
    const auto control = std::make_shared<ThreadRecordingControl>(queue);
    const auto stall = std::make_shared<Stall>();
    stallQueue(queue, std::chrono::milliseconds(60), stall);
    auto handle = spawn(queue, WorkflowPlayer::run(swipe300(), control, TouchMap::Mode::portrait, true, {}));
    stall->began.get_future().wait();
    handle.cancel();  // from this thread, while the queue's thread is held
    stall->release.set_value();
    EXPECT_TRUE(testing::endedCancelled(handle));
    const auto names = control->names();
    ASSERT_GE(names.size(), 3u);
    EXPECT_LT(names.size(), 20u);  // the full path is 19 contacts and a release
    EXPECT_EQ(names.back(), "release " + names[names.size() - 2].substr(std::string("contact ").size()));
    for (std::size_t index = 0; index + 1 < names.size(); ++index) EXPECT_EQ(names[index].rfind("contact ", 0), 0u);
    EXPECT_TRUE(control->allOnQueue());
}

}  // namespace
}  // namespace tessaray
