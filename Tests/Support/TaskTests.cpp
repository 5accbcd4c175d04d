/*
 * Exercises coroutine tasks: how they start, sleep, fail, are cancelled, time out, move between
 * executors and hand over results. Many cases run on a ManualExecutor, where the test moves a
 * VirtualClock with advance() and drains posted work with runUntilIdle(), so times compare
 * exactly. Cases that need real threads use a SerialQueue or WorkerPool and meet the task through
 * promises, joins or get(). The coroutines report through pointers to locals of the test, which
 * must therefore live until the task has ended.
 */
#include "Support/Task.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

// The order of the members counts: executor and start are both initialised from clock, so clock
// has to be declared before them.
struct TaskTest : ::testing::Test {
    VirtualClock clock;
    ManualExecutor executor{clock};
    std::uint64_t elapsedMs() const { return (clock.now() - start) / 1'000'000; }
    const std::uint64_t start = clock.now();
};

// Writes the time and the answer only after the sleep, so an empty log means the task is still
// asleep. The time is read inside the task because the clock may have moved on by the time the
// test looks.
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
    // One millisecond short of the deadline. 39 ms leave the task asleep; the next 1 ms reaches 40
    // exactly, which is enough to wake it.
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
    // Spawned slowest first, so the log 1, 2, 3 can come only from the deadlines and not from the
    // order of spawning. The single advance of 100 ms covers all three, yet each task must read
    // its own deadline on the clock.
    auto slow = spawn(executor, sleepThenAnswer(30ms, 3, &log, &at[0], &clock));
    auto fast = spawn(executor, sleepThenAnswer(10ms, 1, &log, &at[1], &clock));
    auto middle = spawn(executor, sleepThenAnswer(20ms, 2, &log, &at[2], &clock));
    executor.advance(100ms);
    EXPECT_EQ(log, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(at[1] - start, 10'000'000u);
    EXPECT_EQ(at[2] - start, 20'000'000u);
    EXPECT_EQ(at[0] - start, 30'000'000u);
}

// Tells a sleep that ran out from one that was cancelled. The error is thrown on, so the task
// itself ends with CancellationError and get() reports it.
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
    // Still 10 ms: the cancelled sleep ended without the clock reaching its one-second deadline.
    EXPECT_EQ(elapsedMs(), 10u);
    // The timer of the cancelled sleep left with it.
    EXPECT_FALSE(executor.hasPendingWork());
    // Goes past the original deadline to show that nothing wakes the task a second time.
    executor.advance(2s);
    EXPECT_FALSE(finished);
}

TEST_F(TaskTest, SleepAfterCancellationThrowsAtOnce) {
    bool cancelled = false, finished = false;
    std::stop_source parent;
    parent.request_stop();
    // The stop is already requested at the spawn. The body starts all the same and meets the stop
    // at its sleep, which is why its catch block gets to set cancelled while no virtual time
    // passes.
    auto task = spawn(executor, sleepAndRecord(1s, &cancelled, &finished), parent.get_token());
    executor.runUntilIdle();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(elapsedMs(), 0u);
}

// Reports the stop token and the executor as seen from inside an awaited task. The sleep then
// suspends it, so that its awaiter really has to wait.
Task<int> child(std::stop_token* seen, Executor** ranOn) {
    *seen = co_await currentStopToken();
    *ranOn = &co_await currentExecutor();
    co_await sleepFor(5ms);
    co_return 5;
}

// Hands child() neither an executor nor a token, so what child() sees can only have come through
// the await. The 5 from child() becomes the 10 that the test expects.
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
    // The task has ended, but seen still shares its stop state. A stop requested through the
    // handle must show there, which proves that child() got this task's token and not some other
    // one that can be stopped.
    task.cancel();
    EXPECT_TRUE(seen.stop_requested());
}

// Sleeps first, so the error is thrown after a resumption and not during the task's first step.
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
    // Reached only if failing() returned normally; the text then shows up in the failed
    // comparison.
    co_return "not thrown";
}

TEST_F(TaskTest, ErrorsTravelToTheAwaiterAndToGet) {
    // The same coroutine fails in two places: awaited by catching(), where an ordinary catch block
    // receives the error, and spawned by itself, where get() throws it again.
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
    // The stop comes from a source outside the task and has the same effect as cancel() on its
    // handle.
    parent.request_stop();
    executor.runUntilIdle();
    EXPECT_TRUE(cancelled);
    EXPECT_THROW(task.get(), CancellationError);
}

// The flag is written after the await, so it tells where the task resumed, not where it started.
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
    // The lambda holds a copy. Copies of a Continuation stand for one and the same operation, so
    // completing this one wakes the task that awaits another.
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
    // Blocks until the queue's own thread has brought the task to its end, so there is nothing to
    // drain here as there is with a ManualExecutor.
    EXPECT_EQ(task.get(), 9);
    EXPECT_TRUE(onQueue);
}

TEST_F(TaskTest, ContinuationCompletedBeforeTheAwaitIsKept) {
    Continuation<int> continuation;
    // Here the completion surely comes first, while the queue test above leaves the order to the
    // threads. The 3 is stored and handed over when the task awaits.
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

    // This continuation has no onCancel() hook, so the stop ends the wait directly. With a hook
    // the wait lasts until the operation completes, as StopRunsTheHookAndTheOperationEndsTheWait
    // shows.
    Continuation<int> abandoned;
    auto waiting = spawn(executor, awaitContinuation(abandoned, &onExecutor, &executor));
    executor.runUntilIdle();
    waiting.cancel();
    executor.runUntilIdle();
    EXPECT_THROW(waiting.get(), CancellationError);
    // The stop completed it; a late resume is refused.
    EXPECT_FALSE(abandoned.resume(1));
}

// The sleep comes first, so the recorded thread is the one that resumed the task after its timer
// and not merely the one that started it.
Task<> markDone(std::promise<std::thread::id>* done) {
    co_await sleepFor(1ms);
    done->set_value(std::this_thread::get_id());
}

TEST(SpawnDetachedTest, RunsToTheEndWithNobodyWaiting) {
    SerialQueue queue("tessaray.test");
    std::promise<std::thread::id> done;
    std::promise<std::thread::id> queueThread;
    queue.post([&] { queueThread.set_value(std::this_thread::get_id()); });
    // There is no handle to wait on, so the promise set inside the task is the only sign that it
    // got to its end.
    spawnDetached(queue, markDone(&done));
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), queueThread.get_future().get());
}

// Takes a while to go, so that a get() that returned before the task's frames were destroyed
// would find it still there.
struct SlowToDestroy {
    explicit SlowToDestroy(std::atomic<bool>* gone) : gone(gone) {}
    // Moving empties the source. Of the objects made on the way into the coroutine's frame, only
    // the last one still has the pointer, so the pause and the flag happen once, when the frame
    // goes.
    SlowToDestroy(SlowToDestroy&& other) noexcept : gone(std::exchange(other.gone, nullptr)) {}
    ~SlowToDestroy() {
        if (!gone) return;
        std::this_thread::sleep_for(20ms);
        gone->store(true);
    }
    std::atomic<bool>* gone;
};

// A coroutine's parameters are kept in its frame even when they have no name, so this one lives
// until the frame is destroyed and not just until co_return.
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

// The promise tells the test that the body has begun. The hour is far longer than a test runs, so
// woke stays false unless the sleep returns normally before its time.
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

// Shuts down the very queue it runs on and then asks that queue for a timer. The refusal has to
// come out of the co_await as an error; otherwise the task would stay suspended with nothing left
// to wake it.
Task<> shutDownThenSleep(SerialQueue* queue, bool* cancelled) {
    queue->shutdown();
    try {
        co_await sleepFor(1ms);
    } catch (const CancellationError&) {
        *cancelled = true;
        throw;
    }
}

// Polls in real time, so that a task which never ends fails its test instead of blocking it, as
// get() would.
template <class T>
bool finishesWithin(const SpawnedTask<T>& task, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!task.isDone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Asked once more after the loop, so a task that ended just as the bound passed still counts.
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
    // Checked without any waiting: the refused start must have ended the task by the time spawn()
    // returns.
    ASSERT_TRUE(task.isDone());
    EXPECT_THROW(task.get(), CancellationError);
    EXPECT_TRUE(frame.expired());

    held = std::make_shared<int>(0);
    frame = held;
    // A detached task leaves no handle to ask, so the expired weak_ptr is the proof that it was
    // cleaned up, and ran that its body never began.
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
    // The shared_ptr has to be moved in. A copy left in the test would keep the weak_ptr from
    // expiring even after the frame is gone.
    auto sleeper = spawn(queue, sleepHolding(std::move(heldBySleeper), &sleeping, &woke));
    auto waiter = spawn(queue, awaitHolding(continuation, std::move(heldByWaiter), &waiting, &resumed));
    // Both bodies must have begun before the shutdown. Otherwise it could drop their first steps,
    // which is the case of a task that never ran and not of one that sleeps or waits.
    sleeping.get_future().wait();
    waiting.get_future().wait();
    queue.shutdown();

    // The sleep's timer was dropped, which ends the sleeper there and then.
    ASSERT_TRUE(sleeper.isDone());
    EXPECT_THROW(sleeper.get(), CancellationError);
    EXPECT_TRUE(sleeperFrame.expired());

    // The waiter waits on; the queue refuses its resumption, which ends it.
    EXPECT_FALSE(waiter.isDone());
    // True, because this call did complete the continuation. That the queue then refuses to run
    // the task is a separate matter: the 5 is lost and the task ends with CancellationError.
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
    // Declared outside the block because the handle is read after the executor is gone, and
    // optional because the task can only be spawned once the executor exists.
    std::optional<SpawnedTask<int>> task;
    {
        ManualExecutor executor(clock);
        task.emplace(spawn(executor, sleepHolding(std::move(held), &started, &woke)));
        // Lets the body start and queue its one-hour timer. Destroying the executor drops that
        // timer, and this is what ends the task.
        executor.runUntilIdle();
        EXPECT_FALSE(task->isDone());
    }
    ASSERT_TRUE(task->isDone());
    EXPECT_THROW(task->get(), CancellationError);
    EXPECT_TRUE(frame.expired());
    EXPECT_FALSE(woke);
}

// 200 000 cancelled one-hour sleeps once held 85 MB until their hour was up.
TEST(TaskOnSerialQueueTest, CancelledSleepsLeaveNothingQueued) {
    SerialQueue queue("tessaray.test");
    std::vector<SpawnedTask<void>> sleepers;
    for (int i = 0; i < 1000; ++i) sleepers.push_back(spawn(queue, sleepFor(1h)));
    // Runs after every start: each task sleeps by then, its timer queued.
    std::promise<std::size_t> queued;
    queue.post([&] { queued.set_value(queue.pendingCount()); });
    // The item that counts is running and no longer pending, so the count is 1000 and not 1001.
    EXPECT_EQ(queued.get_future().get(), 1000u);
    for (const auto& sleeper : sleepers) sleeper.cancel();
    // Waits for the end of every sleeper, so the count below cannot catch one that is still on its
    // way out.
    for (const auto& sleeper : sleepers) EXPECT_THROW(sleeper.get(), CancellationError);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// --- Detached tasks ---

Task<> endDetached(int how) {
    // Each number picks one way to end; 0 takes the default and returns normally. The co_await in
    // case 5 makes the whole function a coroutine, so the other cases throw inside the task and
    // not at the call in the test.
    switch (how) {
    case 1: throw std::runtime_error("boom");
    case 2: throw std::runtime_error("first\nsecond");
    case 3: throw 42;
    case 4: throw CancellationError();
    case 5: co_await sleepFor(1h); break;
    default: break;
    }
}

TEST_F(TaskTest, DetachedFailuresOtherThanCancellationWriteOneLine) {
    struct Case {
        const char* name;
        int how;
        bool stopWhileAsleep;
        std::string written;
    };
    // A cancellation is an expected end and writes nothing. The line break in "first\nsecond"
    // comes out as a space, which keeps one failure on one line, and the thrown 42 has no text to
    // show, so a fixed one stands in.
    const Case cases[] = {
        {"value", 0, false, ""},
        {"error", 1, false, "Task: detached task failed: boom\n"},
        {"error text over two lines", 2, false, "Task: detached task failed: first second\n"},
        {"not an exception", 3, false, "Task: detached task failed: unknown error\n"},
        {"cancelled by itself", 4, false, ""},
        {"stopped while asleep", 5, true, ""},
    };
    for (const auto& c : cases) {
        // A fresh source for each case, since a requested stop cannot be taken back.
        std::stop_source stop;
        ::testing::internal::CaptureStderr();
        spawnDetached(executor, endDetached(c.how), stop.get_token());
        // Brings the task to its end or, in the last case, into its sleep, so that the stop really
        // finds it asleep.
        executor.runUntilIdle();
        if (c.stopWhileAsleep) stop.request_stop();
        executor.runUntilIdle();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.written) << c.name;
        EXPECT_FALSE(executor.hasPendingWork()) << c.name;
    }
}

TEST_F(TaskTest, DetachedFailureGoesToTheHandlerGivenAtSpawn) {
    std::vector<std::string> failures;
    // An exception_ptr shows its text only when thrown again. Anything not derived from
    // std::exception would leave this handler, so it suits only the errors used below.
    const auto handler = [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            failures.push_back(e.what());
        }
    };
    ::testing::internal::CaptureStderr();
    // Of the three tasks only this one adds to failures. The next ends by cancellation, which is
    // not reported, and the last has an empty handler, which silences the failure instead of
    // sending it to stderr.
    spawnDetached(executor, endDetached(1), {}, handler);
    spawnDetached(executor, endDetached(4), {}, handler);
    spawnDetached(executor, endDetached(1), {}, nullptr);  // dropped on purpose
    executor.runUntilIdle();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(failures, (std::vector<std::string>{"boom"}));
}

// --- resumeOn ---

// Which of the two queues runs the caller, as a letter.
std::string where(const Executor& a, const Executor& b) { return a.isCurrent() ? "a" : b.isCurrent() ? "b" : "?"; }

Task<> moveTo(Executor& target) { co_await resumeOn(target); }

// Adds one letter for each step: a at the start, b after resumeOn(), b for currentExecutor(), b
// after the sleep, b after the continuation, then a after moveTo() and a after the last sleep.
// Together they read "abbbbaa".
Task<std::string> hop(Executor& a, Executor& b, Continuation<> fromAnotherThread) {
    std::string trail = where(a, b);
    co_await resumeOn(b);
    trail += where(a, b);
    Executor& current = co_await currentExecutor();
    trail += &current == &b ? "b" : "?";
    co_await sleepFor(1ms);
    trail += where(a, b);
    // Completed by a thread that belongs to neither queue. The task must come back on b, where it
    // last ran, and not on a, where it was spawned.
    co_await fromAnotherThread;
    trail += where(a, b);
    // A child that moves takes its awaiter along.
    co_await moveTo(a);
    trail += where(a, b);
    co_await sleepFor(1ms);
    trail += where(a, b);
    co_return trail;
}

TEST(ResumeOnTest, TheTaskAndEveryLaterStepMoveToTheOtherExecutor) {
    SerialQueue a("tessaray.a"), b("tessaray.b");
    Continuation<> fromAnotherThread;
    auto task = spawn(a, hop(a, b, fromAnotherThread));
    std::thread other([fromAnotherThread] { fromAnotherThread.resume(); });
    other.join();
    EXPECT_EQ(task.get(), "abbbbaa");
}

Task<> holdThenMove(std::shared_ptr<int> /*held*/, Executor& target, bool* after) {
    co_await resumeOn(target);
    *after = true;
}

TEST(ResumeOnTest, MovingToAnExecutorThatHasShutDownEndsTheTask) {
    SerialQueue queue("tessaray.test"), stopped("tessaray.stopped");
    stopped.shutdown();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> frame = held;
    bool after = false;
    // The queue the task started on still runs; only the target refuses it. The task does not fall
    // back to its old queue but ends, so after stays false.
    auto task = spawn(queue, holdThenMove(std::move(held), stopped, &after));
    EXPECT_THROW(task.get(), CancellationError);
    EXPECT_TRUE(frame.expired());
    EXPECT_FALSE(after);
}

// --- Awaiting a spawned task ---

Task<int> answerAfter(Nanoseconds delay, int answer) {
    co_await sleepFor(delay);
    co_return answer;
}

Task<int> spawnAndAwaitOnTheSameExecutor() {
    Executor& executor = co_await currentExecutor();
    auto inner = spawn(executor, answerAfter(1ms, 4));
    // Suspends the outer task and so frees the queue's thread for inner, whose 4 becomes the 5
    // that the test expects.
    const int value = co_await inner;
    co_return value + 1;
}

// get() here would wait for ever: the inner task needs the thread that get() would block.
TEST(AwaitSpawnedTest, ATaskAwaitsAnotherOnItsOwnSerialQueue) {
    SerialQueue queue("tessaray.test");
    auto outer = spawn(queue, spawnAndAwaitOnTheSameExecutor());
    ASSERT_TRUE(finishesWithin(outer, 5s));
    EXPECT_EQ(outer.get(), 5);
}

// Takes the handle by value, since copies refer to the same task. The result is true only if the
// code after the await runs on home, although the awaited task ended on another executor.
Task<bool> awaitFrom(SpawnedTask<int> spawned, const Executor* home, int expected) {
    const int value = co_await spawned;
    co_return value == expected && home->isCurrent();
}

TEST(AwaitSpawnedTest, TheAwaiterResumesOnItsOwnExecutor) {
    SerialQueue worker("tessaray.worker"), home("tessaray.home");
    auto spawned = spawn(worker, answerAfter(5ms, 8));
    auto awaiting = spawn(home, awaitFrom(spawned, &home, 8));
    EXPECT_TRUE(awaiting.get());
}

// The type that co_await gives for T. It goes through a member operator co_await, so T must have
// one.
template <class T>
using AwaitResult = decltype(std::declval<T>().operator co_await().await_resume());

// Turns each kind of end into text, so that tests can compare values, time-outs, cancellations and
// errors alike. The awaitable is taken by value and thus lives in this frame for as long as the
// wait. The handlers are tried in order, so the two named types stand ahead of the general
// std::runtime_error.
template <class T>
Task<std::string> outcomeOf(T awaitable) {
    try {
        // A void result cannot be stored in a variable, so the two kinds need separate branches,
        // of which only the fitting one is instantiated.
        if constexpr (std::is_void_v<AwaitResult<T>>) {
            co_await std::move(awaitable);
            co_return "done";
        } else {
            const auto value = co_await std::move(awaitable);
            co_return "value " + std::to_string(value);
        }
    } catch (const TimeoutError&) {
        co_return "TimeoutError";
    } catch (const CancellationError&) {
        co_return "CancellationError";
    } catch (const std::runtime_error& error) {
        co_return std::string("error ") + error.what();
    }
}

Task<int> failAfter(Nanoseconds delay) {
    co_await sleepFor(delay);
    throw std::runtime_error("no");
}

TEST_F(TaskTest, EveryAwaiterSeesTheResultAndAStoppedAwaiterLeavesAlone) {
    auto spawned = spawn(executor, answerAfter(20ms, 6));
    auto first = spawn(executor, outcomeOf(spawned));
    auto second = spawn(executor, outcomeOf(spawned));
    auto givingUp = spawn(executor, outcomeOf(spawned));
    executor.advance(10ms);
    // At 10 ms one of three awaiters is stopped. It leaves alone: spawned goes on to its end at 20
    // ms and the other two still get "value 6". A spawned task has a stop state of its own, unlike
    // a plain Task, which inherits its awaiter's.
    givingUp.cancel();
    executor.runUntilIdle();
    ASSERT_TRUE(givingUp.isDone());
    EXPECT_EQ(givingUp.get(), "CancellationError");
    EXPECT_FALSE(spawned.isDone());
    executor.advance(10ms);
    EXPECT_EQ(first.get(), "value 6");
    EXPECT_EQ(second.get(), "value 6");
    EXPECT_EQ(spawned.get(), 6);
    // Awaiting a task that has ended gives its result at once.
    auto late = spawn(executor, outcomeOf(spawned));
    executor.runUntilIdle();
    EXPECT_EQ(late.get(), "value 6");

    auto failing = spawn(executor, failAfter(1ms));
    // Both watchers wait on the same failing task and each gets the error, so the first to receive
    // it does not use it up.
    auto watchers = std::vector{spawn(executor, outcomeOf(failing)), spawn(executor, outcomeOf(failing))};
    executor.advance(1ms);
    for (const auto& watcher : watchers) EXPECT_EQ(watcher.get(), "error no");
}

Task<> checkAndNote(bool* passed) {
    co_await checkCancellation();
    *passed = true;
}

TEST_F(TaskTest, CheckCancellationThrowsOnlyOnceAStopWasRequested) {
    for (const bool stopped : {false, true}) {
        bool passed = false;
        std::stop_source stop;
        if (stopped) stop.request_stop();
        // The token is given to the outer task, and checkAndNote() sees the stop through the
        // await. Since outcomeOf() catches the error, the task ends normally with a text and get()
        // does not throw.
        auto task = spawn(executor, outcomeOf(checkAndNote(&passed)), stop.get_token());
        executor.runUntilIdle();
        ASSERT_TRUE(task.isDone()) << stopped;
        EXPECT_EQ(task.get(), stopped ? "CancellationError" : "done");
        EXPECT_EQ(passed, !stopped);
    }
}

// --- Time-outs ---

Task<int> sleepThenValue(Nanoseconds delay, int value, bool catchCancellation, bool* sawStop) {
    try {
        co_await sleepFor(delay);
    } catch (const CancellationError&) {
        *sawStop = true;
        // Swallowing the error lets the task go on and return its value, like work that finishes
        // in spite of the stop.
        if (!catchCancellation) throw;
    }
    co_return value;
}

// Takes the time as soon as the outcome is known, because the test moves the clock further before
// it looks.
template <class T>
Task<std::string> timedOutcome(T awaitable, const VirtualClock* clock, std::uint64_t* endedAt) {
    auto outcome = co_await outcomeOf(std::move(awaitable));
    *endedAt = clock->now();
    co_return outcome;
}

TEST_F(TaskTest, TimeOutStopsTheAwaitedTaskAndThrowsTimeoutError) {
    struct Case {
        const char* name;
        std::optional<Nanoseconds> outerStopAt;
        // A maker and not a finished task, because the bool that the task writes to is a local of
        // the loop and does not exist yet when the table is built.
        std::function<Task<int>(bool*)> inner;
        std::string outcome;
        std::uint64_t endedAtMs;
        bool innerSawStop;
    };
    const auto sleeping = [](Nanoseconds delay, bool catches) {
        return [delay, catches](bool* sawStop) { return sleepThenValue(delay, 7, catches, sawStop); };
    };
    // The time-out is 50 ms in each case. A 10 ms sleep beats it; an hour's sleep is stopped at
    // 50. If the stopped task still returns a value, that value wins over TimeoutError. When the
    // awaiting task is cancelled at 20, the time-out has not fired yet, so the error stays
    // CancellationError.
    const Case cases[] = {
        {"in time", std::nullopt, sleeping(10ms, false), "value 7", 10, false},
        {"too late", std::nullopt, sleeping(1h, false), "TimeoutError", 50, true},
        {"value returned after the stop is kept", std::nullopt, sleeping(1h, true), "value 7", 50, true},
        {"awaiting task stopped first", 20ms, sleeping(1h, false), "CancellationError", 20, true},
        {"own error before the time-out", std::nullopt, [](bool*) { return failAfter(10ms); }, "error no", 10, false},
    };
    for (const auto& c : cases) {
        bool sawStop = false;
        std::uint64_t endedAt = 0;
        // The clock runs on from case to case, so the times of a case count from its own start.
        const auto began = clock.now();
        auto task = spawn(executor, timedOutcome(withTimeout(c.inner(&sawStop), 50ms), &clock, &endedAt));
        if (c.outerStopAt) {
            executor.advance(*c.outerStopAt);
            task.cancel();
        }
        // Carries the clock beyond 50 ms in every case, also where the outer stop came at 20, so a
        // timer left behind would get its chance to fire.
        executor.advance(100ms);
        ASSERT_TRUE(task.isDone()) << c.name;
        EXPECT_EQ(task.get(), c.outcome) << c.name;
        EXPECT_EQ((endedAt - began) / 1'000'000, c.endedAtMs) << c.name;
        EXPECT_EQ(sawStop, c.innerSawStop) << c.name;
        // Neither the time-out's timer nor the sleep's stays behind.
        EXPECT_FALSE(executor.hasPendingWork()) << c.name;
    }
}

TEST_F(TaskTest, TimeOutOnASpawnedTaskEndsOnlyTheWait) {
    auto spawned = spawn(executor, answerAfter(80ms, 3));
    std::uint64_t endedAt = 0;
    // Given a handle instead of a plain Task, withTimeout() gives up only the waiting. The spawned
    // task is not stopped and ends at its own 80 ms, which are the 50 and the 30 advanced here.
    auto waiting = spawn(executor, timedOutcome(withTimeout(spawned, 50ms), &clock, &endedAt));
    executor.advance(50ms);
    EXPECT_EQ(waiting.get(), "TimeoutError");
    EXPECT_FALSE(spawned.isDone());
    executor.advance(30ms);
    EXPECT_EQ(spawned.get(), 3);
}

// The timer fires on the pool's other thread while the awaited task holds its own thread, which
// it does until the stop arrives (5 s at most).
Task<int> stallThenCheck(bool* stopSeenDuringStall) {
    const std::stop_token stop = co_await currentStopToken();
    const auto bound = std::chrono::steady_clock::now() + 5s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
    *stopSeenDuringStall = stop.stop_requested();
    // A stop is only a request and does not interrupt the stall. The task meets it here, at its
    // next await, and so never returns its 1.
    co_await checkCancellation();
    co_return 1;
}

TEST(TimeOutOnAPoolTest, TimeOutFiredDuringAStallEndsTheTaskAtItsNextStep) {
    // The stall occupies one thread and the second is free for the timer. With a single thread the
    // stop could not arrive before the stall gave up.
    WorkerPool pool("tessaray.pool", 2);
    bool stopSeenDuringStall = false;
    auto task = spawn(pool, outcomeOf(withTimeout(stallThenCheck(&stopSeenDuringStall), 20ms)));
    EXPECT_EQ(task.get(), "TimeoutError");
    EXPECT_TRUE(stopSeenDuringStall);
    EXPECT_EQ(pool.pendingCount(), 0u);
}

// --- Continuations with a cancellation hook ---

Task<int> awaitWithHook(Continuation<int> continuation, std::shared_ptr<int> hookHolds, int* aborts) {
    // Registered ahead of the await, so that a stop requested earlier finds the hook as well. The
    // hook only counts; completing the continuation is left to the test, which plays the part of
    // the operation.
    continuation.onCancel([hookHolds, aborts] { ++*aborts; });
    // Gives up the frame's own reference. The hook then holds the last one, so the weak_ptr in the
    // test expires exactly when the hook is let go.
    hookHolds.reset();
    co_return co_await continuation;
}

TEST_F(TaskTest, StopRunsTheHookAndTheOperationEndsTheWait) {
    struct Case {
        const char* name;
        bool stopBeforeTheAwait;
        bool stop;
        // How the operation completes: with a value (it finished anyway) or with its abort.
        bool completesWithValue;
        std::string outcome;
        int aborts;
    };
    // A stop runs the hook, but how the operation completes decides the outcome: resume(5) gives
    // "value 5" even after a stop, and only fail() with CancellationError cancels the wait.
    const Case cases[] = {
        {"no stop", false, false, true, "value 5", 0},
        {"stop while waiting", false, true, false, "CancellationError", 1},
        {"stop while waiting, operation finished anyway", false, true, true, "value 5", 1},
        {"stop before the await", true, true, false, "CancellationError", 1},
    };
    for (const auto& c : cases) {
        Continuation<int> operation;
        auto captured = std::make_shared<int>(0);
        std::weak_ptr<int> hookCapture = captured;
        int aborts = 0;
        std::stop_source stop;
        if (c.stopBeforeTheAwait) stop.request_stop();
        auto task = spawn(executor, outcomeOf(awaitWithHook(operation, std::move(captured), &aborts)),
                          stop.get_token());
        executor.runUntilIdle();
        if (c.stop && !c.stopBeforeTheAwait) stop.request_stop();
        executor.runUntilIdle();
        EXPECT_EQ(aborts, c.stop ? 1 : 0) << c.name;
        // The wait lasts until the operation completes.
        EXPECT_FALSE(task.isDone()) << c.name;
        if (c.completesWithValue)
            operation.resume(5);
        else
            operation.fail(std::make_exception_ptr(CancellationError()));
        executor.runUntilIdle();
        ASSERT_TRUE(task.isDone()) << c.name;
        EXPECT_EQ(task.get(), c.outcome) << c.name;
        // Counted again after the completion, which must not run the hook a second time.
        EXPECT_EQ(aborts, c.aborts) << c.name;
        // Completion let go of the hook and what it held.
        EXPECT_TRUE(hookCapture.expired()) << c.name;
    }
}

// A read into the awaiting task's own buffer, done by a thread of its own, as asio or curl would.
// Aborted, it writes once more before it completes, so a task that went on at the stop would
// find its frame written after its end.
class FakeRead {
public:
    // The thread uses this object, so it must end first. It ends only after abort(), and a started
    // read that was never aborted would keep the join waiting.
    ~FakeRead() {
        if (thread_.joinable()) thread_.join();
    }
    // The buffer must stay valid until done is completed, since the thread writes to it up to that
    // point.
    void start(char* buffer, std::size_t size, Continuation<std::size_t> done) {
        thread_ = std::thread([this, buffer, size, done] {
            while (!aborted_) std::this_thread::sleep_for(1ms);
            // Long enough for a task that did not wait for the completion to end and free its
            // frame before the write.
            std::this_thread::sleep_for(20ms);
            // The write has to come before fail(): once the continuation is completed, the task
            // may go on and its buffer may be gone.
            std::memset(buffer, 'x', size);
            done.fail(std::make_exception_ptr(CancellationError()));
        });
    }
    // Only raises the flag and returns at once; the completion follows later from the read's own
    // thread.
    void abort() { aborted_ = true; }

private:
    std::atomic<bool> aborted_{false};
    std::thread thread_;
};

Task<> readIntoFrame(FakeRead* read, bool* lastWriteSeen) {
    // A local of the coroutine, so it lies in the frame and lives only as long as the task does.
    std::array<char, 64> buffer{};
    Continuation<std::size_t> done;
    // In place before the read starts, so the read never runs without a way to end it.
    done.onCancel([read] { read->abort(); });
    read->start(buffer.data(), buffer.size(), done);
    try {
        co_await done;
    } catch (const CancellationError&) {
        *lastWriteSeen = buffer.back() == 'x';
        throw;
    }
}

TEST(ContinuationHookOnSerialQueueTest, TheTaskGoesOnOnlyAfterTheAbortedOperationLetGo) {
    SerialQueue queue("tessaray.test");
    FakeRead read;
    bool lastWriteSeen = false;
    auto task = spawn(queue, readIntoFrame(&read, &lastWriteSeen));
    // Gives the task time to reach its await. The result does not hang on this pause, since a stop
    // that comes before the await runs the hook too.
    std::this_thread::sleep_for(5ms);
    task.cancel();
    EXPECT_THROW(task.get(), CancellationError);
    // True only if the task went on after the final write, because the buffer held zeros until
    // then.
    EXPECT_TRUE(lastWriteSeen);
}

}  // namespace
}  // namespace tessaray
