#include "Support/Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

struct TaskTest : ::testing::Test {
    VirtualClock clock;
    ManualExecutor executor{clock};
    std::uint64_t elapsedMs() const { return (clock.now() - start) / 1'000'000; }
    const std::uint64_t start = clock.now();
};

Task<int> sleepThenAnswer(Nanoseconds delay, int answer, std::vector<std::string>* log, std::uint64_t* at,
                          const VirtualClock* clock) {
    co_await sleepFor(delay);
    *at = clock->now();
    log->push_back(std::to_string(answer));
    co_return answer;
}

TEST_F(TaskTest, TasksAreLazyAndSleepOnTheExecutorsClock) {
    std::vector<std::string> log;
    std::uint64_t at = 0;
    auto task = spawn(executor, sleepThenAnswer(40ms, 7, &log, &at, &clock));
    EXPECT_FALSE(task.isDone());
    executor.advance(39ms);
    EXPECT_TRUE(log.empty());
    executor.advance(1ms);
    ASSERT_TRUE(task.isDone());
    EXPECT_EQ(task.get(), 7);
    EXPECT_EQ(at - start, 40'000'000u);
}

TEST_F(TaskTest, SleepsOfSeveralTasksEndInDeadlineOrder) {
    std::vector<std::string> log;
    std::uint64_t at[3] = {};
    auto slow = spawn(executor, sleepThenAnswer(30ms, 3, &log, &at[0], &clock));
    auto fast = spawn(executor, sleepThenAnswer(10ms, 1, &log, &at[1], &clock));
    auto middle = spawn(executor, sleepThenAnswer(20ms, 2, &log, &at[2], &clock));
    executor.advance(100ms);
    EXPECT_EQ(log, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(at[1] - start, 10'000'000u);
    EXPECT_EQ(at[2] - start, 20'000'000u);
    EXPECT_EQ(at[0] - start, 30'000'000u);
}

Task<> sleepAndRecord(Nanoseconds delay, bool* cancelled, bool* finished) {
    try {
        co_await sleepFor(delay);
        *finished = true;
    } catch (const CancellationError&) {
        *cancelled = true;
        throw;
    }
}

TEST_F(TaskTest, CancelledSleepThrowsCancellationError) {
    bool cancelled = false, finished = false;
    auto task = spawn(executor, sleepAndRecord(1s, &cancelled, &finished));
    executor.advance(10ms);
    task.cancel();
    executor.runUntilIdle();
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(finished);
    ASSERT_TRUE(task.isDone());
    EXPECT_THROW(task.get(), CancellationError);
    EXPECT_EQ(elapsedMs(), 10u);
    // The timer of the cancelled sleep does nothing when its time comes.
    executor.advance(2s);
    EXPECT_FALSE(finished);
}

TEST_F(TaskTest, SleepAfterCancellationThrowsAtOnce) {
    bool cancelled = false, finished = false;
    std::stop_source parent;
    parent.request_stop();
    auto task = spawn(executor, sleepAndRecord(1s, &cancelled, &finished), parent.get_token());
    executor.runUntilIdle();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(elapsedMs(), 0u);
}

Task<int> child(std::stop_token* seen, Executor** ranOn) {
    *seen = co_await currentStopToken();
    *ranOn = &co_await currentExecutor();
    co_await sleepFor(5ms);
    co_return 5;
}

Task<int> parentTask(std::stop_token* seen, Executor** ranOn) {
    const int value = co_await child(seen, ranOn);
    co_return value * 2;
}

TEST_F(TaskTest, AwaitedTaskInheritsStopTokenAndExecutor) {
    std::stop_token seen;
    Executor* ranOn = nullptr;
    auto task = spawn(executor, parentTask(&seen, &ranOn));
    executor.advance(5ms);
    ASSERT_TRUE(task.isDone());
    EXPECT_EQ(task.get(), 10);
    EXPECT_EQ(ranOn, &executor);
    EXPECT_TRUE(seen.stop_possible());
    task.cancel();
    EXPECT_TRUE(seen.stop_requested());
}

Task<int> failing() {
    co_await sleepFor(1ms);
    throw std::runtime_error("boom");
}

Task<std::string> catching() {
    try {
        co_await failing();
    } catch (const std::runtime_error& error) {
        co_return std::string("caught ") + error.what();
    }
    co_return "not thrown";
}

TEST_F(TaskTest, ErrorsTravelToTheAwaiterAndToGet) {
    auto caught = spawn(executor, catching());
    auto uncaught = spawn(executor, failing());
    executor.advance(1ms);
    EXPECT_EQ(caught.get(), "caught boom");
    EXPECT_THROW(uncaught.get(), std::runtime_error);
}

TEST_F(TaskTest, ParentStopTokenCancelsSpawnedTask) {
    bool cancelled = false, finished = false;
    std::stop_source parent;
    auto task = spawn(executor, sleepAndRecord(1s, &cancelled, &finished), parent.get_token());
    executor.advance(1ms);
    parent.request_stop();
    executor.runUntilIdle();
    EXPECT_TRUE(cancelled);
    EXPECT_THROW(task.get(), CancellationError);
}

Task<int> awaitContinuation(Continuation<int> continuation, bool* onExecutor, Executor* expected) {
    const int value = co_await continuation;
    *onExecutor = expected->isCurrent();
    co_return value;
}

TEST_F(TaskTest, ContinuationResumedFromAnotherThreadResumesOnItsExecutor) {
    Continuation<int> continuation;
    bool onExecutor = false;
    auto task = spawn(executor, awaitContinuation(continuation, &onExecutor, &executor));
    executor.runUntilIdle();  // now suspended on the continuation
    std::thread other([continuation] { EXPECT_TRUE(continuation.resume(42)); });
    other.join();
    // The resumption was posted, not run on the other thread.
    EXPECT_FALSE(task.isDone());
    EXPECT_FALSE(continuation.resume(43));  // one-shot
    executor.runUntilIdle();
    ASSERT_TRUE(task.isDone());
    EXPECT_EQ(task.get(), 42);
    EXPECT_TRUE(onExecutor);
}

TEST(TaskOnSerialQueueTest, ContinuationResumedFromAnotherThreadResumesOnTheQueue) {
    SerialQueue queue("tessaray.test");
    Continuation<int> continuation;
    bool onQueue = false;
    auto task = spawn(queue, awaitContinuation(continuation, &onQueue, &queue));
    std::thread other([continuation] {
        // Completing before the task reached its await is kept, so there is no race here.
        continuation.resume(9);
    });
    other.join();
    EXPECT_EQ(task.get(), 9);
    EXPECT_TRUE(onQueue);
}

TEST_F(TaskTest, ContinuationCompletedBeforeTheAwaitIsKept) {
    Continuation<int> continuation;
    continuation.resume(3);
    EXPECT_TRUE(continuation.isCompleted());
    bool onExecutor = false;
    auto task = spawn(executor, awaitContinuation(continuation, &onExecutor, &executor));
    executor.runUntilIdle();
    EXPECT_EQ(task.get(), 3);
}

TEST_F(TaskTest, ContinuationFailureAndCancellation) {
    Continuation<int> failed;
    bool onExecutor = false;
    auto failing = spawn(executor, awaitContinuation(failed, &onExecutor, &executor));
    executor.runUntilIdle();
    failed.fail(std::make_exception_ptr(std::runtime_error("no")));
    executor.runUntilIdle();
    EXPECT_THROW(failing.get(), std::runtime_error);

    Continuation<int> abandoned;
    auto waiting = spawn(executor, awaitContinuation(abandoned, &onExecutor, &executor));
    executor.runUntilIdle();
    waiting.cancel();
    executor.runUntilIdle();
    EXPECT_THROW(waiting.get(), CancellationError);
    // The stop completed it; a late resume is refused.
    EXPECT_FALSE(abandoned.resume(1));
}

Task<> markDone(std::promise<std::thread::id>* done) {
    co_await sleepFor(1ms);
    done->set_value(std::this_thread::get_id());
}

TEST(SpawnDetachedTest, RunsToTheEndWithNobodyWaiting) {
    SerialQueue queue("tessaray.test");
    std::promise<std::thread::id> done;
    std::promise<std::thread::id> queueThread;
    queue.post([&] { queueThread.set_value(std::this_thread::get_id()); });
    spawnDetached(queue, markDone(&done));
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), queueThread.get_future().get());
}

// Takes a while to go, so that a get() that returned before the task's frames were destroyed
// would find it still there.
struct SlowToDestroy {
    explicit SlowToDestroy(std::atomic<bool>* gone) : gone(gone) {}
    SlowToDestroy(SlowToDestroy&& other) noexcept : gone(std::exchange(other.gone, nullptr)) {}
    ~SlowToDestroy() {
        if (!gone) return;
        std::this_thread::sleep_for(20ms);
        gone->store(true);
    }
    std::atomic<bool>* gone;
};

Task<int> holding(SlowToDestroy) { co_return 3; }

TEST(TaskOnSerialQueueTest, ArgumentsAreDestroyedBeforeGetReturns) {
    SerialQueue queue("tessaray.test");
    std::atomic<bool> gone{false};
    EXPECT_EQ(spawn(queue, holding(SlowToDestroy(&gone))).get(), 3);
    EXPECT_TRUE(gone);
}

// Each task holds `held` in its frame, so an expired weak_ptr tells that the frame was destroyed.
Task<> noteRun(std::shared_ptr<int> /*held*/, bool* ran) {
    *ran = true;
    co_return;
}

Task<int> sleepHolding(std::shared_ptr<int> /*held*/, std::promise<void>* started, bool* woke) {
    started->set_value();
    co_await sleepFor(1h);
    *woke = true;
    co_return 1;
}

Task<int> awaitHolding(Continuation<int> continuation, std::shared_ptr<int> /*held*/, std::promise<void>* started,
                       bool* resumed) {
    started->set_value();
    const int value = co_await continuation;
    *resumed = true;
    co_return value;
}

Task<> shutDownThenSleep(SerialQueue* queue, bool* cancelled) {
    queue->shutdown();
    try {
        co_await sleepFor(1ms);
    } catch (const CancellationError&) {
        *cancelled = true;
        throw;
    }
}

template <class T>
bool finishesWithin(const SpawnedTask<T>& task, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!task.isDone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return task.isDone();
}

// A queue that shut down never runs the work it dropped. The tasks that work would have started
// or resumed end with CancellationError and their frames are destroyed, instead of leaking with
// get() waiting for ever.
TEST(TaskOnStoppedQueueTest, SpawnOnAQueueThatHasShutDownEndsAtOnce) {
    SerialQueue queue("tessaray.test");
    queue.shutdown();
    bool ran = false;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> frame = held;
    auto task = spawn(queue, noteRun(std::move(held), &ran));
    ASSERT_TRUE(task.isDone());
    EXPECT_THROW(task.get(), CancellationError);
    EXPECT_TRUE(frame.expired());

    held = std::make_shared<int>(0);
    frame = held;
    spawnDetached(queue, noteRun(std::move(held), &ran));
    EXPECT_TRUE(frame.expired());
    EXPECT_FALSE(ran);
}

TEST(TaskOnStoppedQueueTest, ShutdownEndsSleepingAndWaitingTasks) {
    SerialQueue queue("tessaray.test");
    auto heldBySleeper = std::make_shared<int>(0), heldByWaiter = std::make_shared<int>(0);
    std::weak_ptr<int> sleeperFrame = heldBySleeper, waiterFrame = heldByWaiter;
    std::promise<void> sleeping, waiting;
    bool woke = false, resumed = false;
    Continuation<int> continuation;
    auto sleeper = spawn(queue, sleepHolding(std::move(heldBySleeper), &sleeping, &woke));
    auto waiter = spawn(queue, awaitHolding(continuation, std::move(heldByWaiter), &waiting, &resumed));
    sleeping.get_future().wait();
    waiting.get_future().wait();
    queue.shutdown();

    // The sleep's timer was dropped, which ends the sleeper there and then.
    ASSERT_TRUE(sleeper.isDone());
    EXPECT_THROW(sleeper.get(), CancellationError);
    EXPECT_TRUE(sleeperFrame.expired());

    // The waiter waits on; the queue refuses its resumption, which ends it.
    EXPECT_FALSE(waiter.isDone());
    EXPECT_TRUE(continuation.resume(5));
    ASSERT_TRUE(waiter.isDone());
    EXPECT_THROW(waiter.get(), CancellationError);
    EXPECT_TRUE(waiterFrame.expired());
    EXPECT_FALSE(woke);
    EXPECT_FALSE(resumed);
}

TEST(TaskOnStoppedQueueTest, SleepOnAQueueThatShutDownUnderTheTaskThrows) {
    SerialQueue queue("tessaray.test");
    bool cancelled = false;
    auto task = spawn(queue, shutDownThenSleep(&queue, &cancelled));
    ASSERT_TRUE(finishesWithin(task, 5s));
    EXPECT_THROW(task.get(), CancellationError);
    EXPECT_TRUE(cancelled);
}

TEST(TaskOnManualExecutorTest, DestroyingTheExecutorEndsItsTasks) {
    VirtualClock clock;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> frame = held;
    std::promise<void> started;
    bool woke = false;
    std::optional<SpawnedTask<int>> task;
    {
        ManualExecutor executor(clock);
        task.emplace(spawn(executor, sleepHolding(std::move(held), &started, &woke)));
        executor.runUntilIdle();
        EXPECT_FALSE(task->isDone());
    }
    ASSERT_TRUE(task->isDone());
    EXPECT_THROW(task->get(), CancellationError);
    EXPECT_TRUE(frame.expired());
    EXPECT_FALSE(woke);
}

}  // namespace
}  // namespace tessaray
