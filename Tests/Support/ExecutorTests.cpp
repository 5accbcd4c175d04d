#include "Support/Executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

struct ManualExecutorTest : ::testing::Test {
    VirtualClock clock;
    ManualExecutor executor{clock};
    std::vector<std::string> ran;

    std::function<void()> note(std::string name) {
        return [this, name] { ran.push_back(name + "@" + std::to_string((clock.now() - start) / 1'000'000)); };
    }
    const std::uint64_t start = clock.now();
};

TEST_F(ManualExecutorTest, TimersFireInDeadlineOrderAtTheirOwnTimes) {
    executor.postAfter(30ms, note("c"));
    executor.postAfter(10ms, note("a"));
    executor.postAfter(20ms, note("b1"));
    executor.postAfter(20ms, note("b2"));  // same deadline: the order of posting
    executor.post(note("now"));
    EXPECT_EQ(executor.advance(25ms), 4u);
    EXPECT_EQ(ran, (std::vector<std::string>{"now@0", "a@10", "b1@20", "b2@20"}));
    EXPECT_EQ(clock.now() - start, 25'000'000u);
    executor.advance(5ms);
    EXPECT_EQ(ran.back(), "c@30");
    EXPECT_FALSE(executor.hasPendingWork());
}

TEST_F(ManualExecutorTest, WorkPostedByATimerRunsInTheSameAdvanceWhenDue) {
    executor.postAfter(10ms, [this] {
        note("first")();
        executor.postAfter(5ms, note("chained"));
        executor.postAfter(50ms, note("late"));
    });
    executor.advance(20ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"first@10", "chained@15"}));
    EXPECT_TRUE(executor.hasPendingWork());
}

TEST_F(ManualExecutorTest, CancelledWorkDoesNotRun) {
    auto handle = executor.postAfter(10ms, note("cancelled"));
    executor.postAfter(10ms, note("kept"));
    handle.cancel();
    EXPECT_TRUE(handle.isCancelled());
    executor.advance(10ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"kept@10"}));
}

TEST_F(ManualExecutorTest, IsCurrentOnlyWhileRunning) {
    bool inside = false;
    executor.post([&] { inside = executor.isCurrent(); });
    EXPECT_FALSE(executor.isCurrent());
    executor.runUntilIdle();
    EXPECT_TRUE(inside);
    EXPECT_FALSE(executor.isCurrent());
}

TEST(SerialQueueTest, RunsWorkInOrderOnItsOwnThread) {
    SerialQueue queue("tessaray.test");
    std::vector<int> order;
    std::promise<void> done;
    bool alwaysCurrent = true;
    for (int i = 0; i < 100; ++i)
        queue.post([&, i] {
            alwaysCurrent = alwaysCurrent && queue.isCurrent();
            order.push_back(i);
            if (i == 99) done.set_value();
        });
    done.get_future().wait();
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(alwaysCurrent);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueueTest, DelayedWorkWaitsAndCanBeCancelled) {
    SerialQueue queue("tessaray.test");
    std::promise<std::uint64_t> fired;
    std::atomic<bool> cancelledRan{false};
    // Held until the cancel, so that the cancelled work cannot run first however slow this thread is.
    std::promise<void> hold;
    queue.post([held = hold.get_future().share()] { held.wait(); });
    const auto postedAt = monotonicNow();
    auto cancelled = queue.postAfter(5ms, [&] { cancelledRan = true; });
    queue.postAfter(20ms, [&] { fired.set_value(monotonicNow()); });
    cancelled.cancel();
    hold.set_value();
    const auto firedAt = fired.get_future().get();
    EXPECT_GE(firedAt - postedAt, 20'000'000u);
    EXPECT_FALSE(cancelledRan);
}

// Signals when the thread that first touched it ends.
struct ThreadExitSignal {
    std::promise<void>* exited = nullptr;
    ~ThreadExitSignal() {
        if (exited) exited->set_value();
    }
};
thread_local ThreadExitSignal threadExitSignal;

// The last owner of a queue can be a piece of its own work (a writer released while its work
// runs). The queue must then finish that work and stop without touching freed memory; the
// sanitizer builds turn a mistake here into a failure.
TEST(SerialQueueTest, LastOwnerReleasedInsideItsOwnWork) {
    std::promise<void> released;
    std::thread::id destroyedOn;
    struct Probe {
        Probe(std::thread::id* on, std::promise<void>* done) : destroyedOn(on), released(done) {}
        Probe(const Probe&) = delete;
        std::thread::id* destroyedOn;
        std::promise<void>* released;
        ~Probe() {
            *destroyedOn = std::this_thread::get_id();
            released->set_value();
        }
    };
    std::promise<void> threadExited;
    std::promise<void> outerGone;
    std::shared_future<void> gone = outerGone.get_future().share();
    std::thread::id queueThread;
    {
        auto queue = std::make_shared<SerialQueue>("tessaray.test");
        auto probe = std::make_shared<Probe>(&destroyedOn, &released);
        queue->post([queue, probe, gone, &queueThread, &threadExited]() mutable {
            queueThread = std::this_thread::get_id();
            threadExitSignal.exited = &threadExited;
            gone.wait();
            // Nothing else holds the queue now; dropping it shuts it down from its own thread.
            queue.reset();
        });
        // Still pending behind the first item: dropped at shutdown.
        queue->post([probe] {});
        probe.reset();
    }
    outerGone.set_value();
    ASSERT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(destroyedOn, queueThread);
    // The detached thread still runs its loop after the work; it must end without touching the
    // freed queue.
    ASSERT_EQ(threadExited.get_future().wait_for(5s), std::future_status::ready);
}

TEST(SerialQueueTest, ShutdownFromItsOwnWorkDropsPendingWorkAndRefusesNewWork) {
    SerialQueue queue("tessaray.test");
    std::promise<void> stopped;
    std::atomic<int> ran{0};
    queue.post([&] {
        queue.shutdown();
        stopped.set_value();
    });
    queue.post([&] { ++ran; });
    ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(queue.postAfter(0ms, [&] { ++ran; }).isCancelled());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran, 0);
}

// Work posted from another thread may be the last thing a queue runs: its owner may destroy the
// queue as soon as the work has run, while post() is still returning on the posting thread. The
// sanitizer builds turn a touch of the freed queue into a failure.
TEST(SerialQueueTest, DestroyedAsSoonAsWorkPostedFromAnotherThreadHasRun) {
    for (const bool delayed : {false, true}) {
        for (int i = 0; i < 50; ++i) {
            auto queue = std::make_unique<SerialQueue>("tessaray.test");
            std::promise<void> ran;
            std::thread poster([target = queue.get(), &ran, delayed] {
                if (delayed)
                    target->postAfter(0ms, [&ran] { ran.set_value(); });
                else
                    target->post([&ran] { ran.set_value(); });
            });
            ran.get_future().wait();
            queue.reset();
            poster.join();
        }
    }
}

TEST(WorkerPoolTest, RunsWorkConcurrently) {
    WorkerPool pool("tessaray.pool", 3);
    std::mutex mutex;
    std::condition_variable allThere;
    int waiting = 0;
    bool together = false;
    for (int i = 0; i < 3; ++i)
        pool.post([&] {
            std::unique_lock lock(mutex);
            if (++waiting == 3) {
                together = true;
                allThere.notify_all();
            }
            allThere.wait_for(lock, 5s, [&] { return together; });
        });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(allThere.wait_for(lock, 5s, [&] { return together; }));
}

template <class E>
struct CancellationTest : ::testing::Test {
    VirtualClock clock;
    std::unique_ptr<E> executor = make();

    std::unique_ptr<E> make() {
        if constexpr (std::is_same_v<E, ManualExecutor>)
            return std::make_unique<E>(clock);
        else if constexpr (std::is_same_v<E, SerialQueue>)
            return std::make_unique<E>("tessaray.test");
        else
            return std::make_unique<E>("tessaray.pool", 2);
    }
};
using AllExecutors = ::testing::Types<ManualExecutor, SerialQueue, WorkerPool>;
TYPED_TEST_SUITE(CancellationTest, AllExecutors);

// Cancelled timers used to stay queued until their deadline, holding what they captured.
TYPED_TEST(CancellationTest, CancelledWorkLeavesTheExecutorAtOnce) {
    auto& executor = *this->executor;
    auto captured = std::make_shared<int>(0);
    std::vector<Cancellable> handles;
    for (int i = 0; i < 1000; ++i) handles.push_back(executor.postAfter(1h, [captured] {}));
    const Cancellable kept = executor.postAfter(1h, [captured] {});
    EXPECT_EQ(executor.pendingCount(), 1001u);

    for (const auto& handle : handles) handle.cancel();
    EXPECT_EQ(executor.pendingCount(), 1u);
    EXPECT_EQ(captured.use_count(), 2);
    EXPECT_TRUE(handles.front().isCancelled());
    EXPECT_FALSE(kept.isCancelled());

    // Handles may outlive their executor; cancelling then does nothing.
    this->executor.reset();
    EXPECT_EQ(captured.use_count(), 1);
    kept.cancel();
    handles.back().cancel();
    EXPECT_TRUE(kept.isCancelled());
}

template <class Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds bound = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Work that fell due while every thread was busy is still cancellable, from any thread, and leaves
// at once; the rest runs once the stall ends.
TEST(WorkerPoolTest, WorkCancelledDuringAStallNeverRunsAndLeavesAtOnce) {
    WorkerPool pool("tessaray.pool", 2);
    std::promise<void> endStall;
    std::shared_future<void> stallEnded = endStall.get_future().share();
    std::latch stalled(2);
    for (int i = 0; i < 2; ++i)
        pool.post([&stalled, stallEnded] {
            stalled.count_down();
            stallEnded.wait();
        });
    stalled.wait();

    constexpr int count = 200;
    std::vector<std::atomic<bool>> ran(count);
    std::atomic<int> finished{0};
    std::vector<Cancellable> handles;
    std::vector<std::weak_ptr<int>> captures;
    for (int i = 0; i < count; ++i) {
        auto probe = std::make_shared<int>(i);
        captures.push_back(probe);
        handles.push_back(pool.postAfter(0ms, [&ran, &finished, i, probe] {
            ran[i] = true;
            ++finished;
        }));
    }
    // The even ones, from two threads at once.
    std::thread first([&] {
        for (int i = 0; i < count; i += 4) handles[i].cancel();
    });
    std::thread second([&] {
        for (int i = 2; i < count; i += 4) handles[i].cancel();
    });
    first.join();
    second.join();
    EXPECT_EQ(pool.pendingCount(), static_cast<std::size_t>(count / 2));
    for (int i = 0; i < count; i += 2) EXPECT_TRUE(captures[i].expired()) << i;

    endStall.set_value();
    ASSERT_TRUE(waitUntil([&] { return finished.load() == count / 2; }));
    EXPECT_EQ(pool.pendingCount(), 0u);
    for (int i = 0; i < count; ++i) EXPECT_EQ(ran[i].load(), i % 2 == 1) << i;
}

// get() hands out a reference for the life of the process, so the executor is chosen only once.
TEST(MainExecutorDeathTest, InstallOnlyOnceAndBeforeFirstUse) {
    // Each check runs in a fresh process, whatever this one did with the main executor.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static VirtualClock clock;
    EXPECT_EXIT(
        {
            auto installed = std::make_shared<ManualExecutor>(clock);
            MainExecutor::install(installed);
            std::exit(&MainExecutor::get() == installed.get() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_DEATH(
        {
            MainExecutor::get();
            MainExecutor::install(std::make_shared<ManualExecutor>(clock));
        },
        "once, before the first get");
    EXPECT_DEATH(
        {
            MainExecutor::install(std::make_shared<ManualExecutor>(clock));
            MainExecutor::install(std::make_shared<ManualExecutor>(clock));
        },
        "once, before the first get");
}

}  // namespace
}  // namespace tessaray
