/*
 * Runs QtMainExecutor on the GUI thread of a live Qt application and checks the order, thread,
 * timing, cancellation and teardown of the work given to it. The tests queue work first and then
 * turn the event loop themselves, with runLoopUntil when they expect something to happen and with
 * runLoopFor when they expect nothing to. The work reports back through locals it captures by
 * reference, either a Recorder or atomics, so those locals must outlive whatever can still run.
 * Weak pointers show when the executor has let go of what a piece of work captured.
 */
#include "TessarayApp/App/QtMainExecutor.h"

#include "Support/Task.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

// Needs a QCoreApplication to exist, since instance() is dereferenced; the thread that object
// lives on counts as the GUI thread.
bool onGuiThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// Runs the event loop until `done` holds, for at most `limit`.
template <class Predicate>
bool runLoopUntil(Predicate done, std::chrono::milliseconds limit = 5s) {
    // Returns false when the limit passes first, so callers assert on the result instead of
    // hanging.
    return QTest::qWaitFor(done, static_cast<int>(limit.count()));
}

// Runs the event loop for `span`, whatever happens.
void runLoopFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct Recorder {
    std::mutex mutex;
    std::vector<int> order;
    bool allOnGuiThread = true;
    void add(int value) {
        std::lock_guard lock(mutex);
        order.push_back(value);
        // Sticky: one call from a wrong thread leaves it false for good.
        allOnGuiThread = allOnGuiThread && onGuiThread();
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return order.size();
    }
};

TEST(QtMainExecutorTest, PostsFromAnyThreadRunOnTheGuiThreadInTheOrderPosted) {
    QtMainExecutor executor;
    Recorder recorder;
    static constexpr int threads = 4;
    static constexpr int perThread = 500;
    // The GUI thread runs none of it while the threads post: it waits for them.
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) executor.post([&recorder, t, i] { recorder.add(t * perThread + i); });
        });
    // The GUI thread is source 4, with values 2000 to 2499; the posters use 0 to 1999.
    for (int i = 0; i < perThread; ++i) executor.post([&recorder, i] { recorder.add(threads * perThread + i); });
    // Joined before the first assertion, because a failed ASSERT returns and destroying a joinable
    // std::thread ends the process.
    for (auto& poster : posters) poster.join();

    ASSERT_TRUE(runLoopUntil([&] { return recorder.size() == (threads + 1) * perThread; }));
    EXPECT_TRUE(recorder.allOnGuiThread);
    // Starts at -1 so that index 0 of each source passes the strict comparison.
    std::vector<int> last(threads + 1, -1);
    for (const int value : recorder.order) {
        // 1234 is source 2, index 234. Order is checked within a source only, as the threads may
        // interleave freely; the strict comparison also catches an item that ran twice.
        const int source = value / perThread;
        EXPECT_GT(value % perThread, last[source]) << "from source " << source;
        last[source] = value % perThread;
    }
    EXPECT_EQ(executor.pendingCount(), 0u);
}

TEST(QtMainExecutorTest, WorkPostedByWorkRunsAfterWhatWasQueuedBefore) {
    QtMainExecutor executor;
    Recorder recorder;
    executor.post([&] {
        recorder.add(1);
        executor.post([&] { recorder.add(3); });
    });
    // Queued before the loop turns, so it is already waiting when the first item posts 3.
    executor.post([&] { recorder.add(2); });
    ASSERT_TRUE(runLoopUntil([&] { return recorder.size() == 3; }));
    EXPECT_EQ(recorder.order, (std::vector<int>{1, 2, 3}));
}

TEST(QtMainExecutorTest, WorkThatKeepsPostingLeavesTheLoopItsOtherEvents) {
    QtMainExecutor executor;
    QObject context;
    std::atomic<bool> otherEventRan = false;
    int rounds = 0;
    std::function<void()> again = [&] {
        // The cap makes an executor that drains its queue until empty fail the test rather than
        // spin forever. Once the other event has run, the chain stops itself.
        if (otherEventRan || ++rounds > 100000) return;
        executor.post(again);
    };
    executor.post(again);
    QMetaObject::invokeMethod(&context, [&] { otherEventRan = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(runLoopUntil([&] { return otherEventRan.load() || rounds > 100000; }));
    EXPECT_TRUE(otherEventRan);
    // Reaching the other event is not enough: it must get its turn within a few rounds, not close
    // to the cap.
    EXPECT_LT(rounds, 100);
}

TEST(QtMainExecutorTest, DelayedWorkRunsInDeadlineOrderAndNeverEarly) {
    QtMainExecutor executor;
    Recorder recorder;
    // Taken before any post, so each measured time includes the whole delay. The bounds below
    // treat the clock as nanoseconds: 10 ms is 10'000'000.
    const auto start = monotonicNow();
    std::vector<std::uint64_t> ranAfter(4);
    auto note = [&](int which) {
        ranAfter[which] = monotonicNow() - start;
        recorder.add(which);
    };
    executor.postAfter(40ms, [&] { note(3); });
    executor.postAfter(10ms, [&] { note(2); });
    executor.postAfter(0ms, [&] { note(1); });
    executor.post([&] { note(0); });
    ASSERT_TRUE(runLoopUntil([&] { return recorder.size() == 4; }));
    // The undelayed post was added last, after the zero-delay work, whose deadline came first.
    EXPECT_EQ(recorder.order, (std::vector<int>{1, 0, 2, 3}));
    EXPECT_TRUE(recorder.allOnGuiThread);
    // Only lower bounds are checked, since a busy machine may run work late but the executor must
    // not run it early.
    EXPECT_GE(ranAfter[2], std::uint64_t(10'000'000));
    EXPECT_GE(ranAfter[3], std::uint64_t(40'000'000));
}

TEST(QtMainExecutorTest, EarlierWorkAddedLaterPullsTheTimerForward) {
    QtMainExecutor executor;
    std::atomic<bool> ran = false;
    executor.postAfter(10s, [] {});
    executor.postAfter(5ms, [&] { ran = true; });
    // The 2 s limit is well short of the 10 s deadline, so a timer left on the first item fails
    // here.
    EXPECT_TRUE(runLoopUntil([&] { return ran.load(); }, 2s));
}

TEST(QtMainExecutorTest, CancellingFromAnotherThreadTakesTheWorkOutAtOnce) {
    QtMainExecutor executor;
    auto captured = std::make_shared<int>(7);
    std::weak_ptr<int> watch = captured;
    std::atomic<bool> ran = false;
    // Moving the pointer in leaves the work as its sole owner, so `watch` expires exactly when the
    // work is destroyed.
    const Cancellable handle = executor.postAfter(20ms, [captured = std::move(captured), &ran] { ran = true; });
    EXPECT_EQ(executor.pendingCount(), 1u);
    // The GUI thread is busy (it waits for the canceller); the cancel needs nothing of it.
    std::thread([&] { handle.cancel(); }).join();
    EXPECT_TRUE(handle.isCancelled());
    EXPECT_TRUE(watch.expired()) << "what the work captured goes with the cancel";
    EXPECT_EQ(executor.pendingCount(), 0u);
    // Runs well past the 20 ms deadline, so a timer still armed for the work would show.
    runLoopFor(60ms);
    EXPECT_FALSE(ran);
}

TEST(QtMainExecutorTest, CancellingWorkThatRanOrAnExecutorThatIsGoneDoesNothing) {
    Cancellable ranAlready;
    Cancellable orphan;
    {
        QtMainExecutor executor;
        std::atomic<int> runs = 0;
        ranAlready = executor.postAfter(0ms, [&] { ++runs; });
        ASSERT_TRUE(runLoopUntil([&] { return runs == 1; }));
        ranAlready.cancel();
        // The loop is not turned again, so this is still pending when the executor is destroyed;
        // the handle outlives both.
        orphan = executor.postAfter(1s, [] {});
    }
    orphan.cancel();
    EXPECT_TRUE(orphan.isCancelled());
}

TEST(QtMainExecutorTest, IsCurrentOnTheGuiThreadOnly) {
    QtMainExecutor executor;
    EXPECT_TRUE(executor.isCurrent());
    std::atomic<bool> insideWork = false;
    executor.post([&] { insideWork = executor.isCurrent(); });
    ASSERT_TRUE(runLoopUntil([&] { return insideWork.load(); }));
    // Starts true so that the expected false can only come from the other thread; join orders that
    // write before the read.
    bool onOtherThread = true;
    std::thread([&] { onOtherThread = executor.isCurrent(); }).join();
    EXPECT_FALSE(onOtherThread);
}

TEST(QtMainExecutorTest, TasksOnItResumeOnTheGuiThread) {
    QtMainExecutor executor;
    SerialQueue elsewhere("tessaray.test.other");
    Continuation<int> fromAnotherThread;
    std::vector<bool> steps;
    // Both coroutine lambdas are named locals because their bodies use the captures through the
    // closure, which must outlive every suspension.
    auto task = [&]() -> Task<int> {
        steps.push_back(onGuiThread());
        co_await sleepFor(5ms);
        steps.push_back(onGuiThread());
        // Posted before the await below, so the resume may come before or after the coroutine
        // suspends.
        elsewhere.post([fromAnotherThread] { fromAnotherThread.resume(41); });
        const int value = co_await fromAnotherThread;
        steps.push_back(onGuiThread());
        co_return value + 1;
    };
    // Started elsewhere, then moved to the GUI thread.
    auto moved = [&]() -> Task<int> {
        const bool startedElsewhere = !onGuiThread();
        co_await resumeOn(executor);
        // Records the first of four steps; the other three come from task(), and 41 + 1 gives the
        // 42 expected below.
        steps.push_back(startedElsewhere && onGuiThread());
        co_return co_await task();
    };
    const auto spawned = spawn(elsewhere, moved());
    ASSERT_TRUE(runLoopUntil([&] { return spawned.isDone(); }));
    EXPECT_EQ(spawned.get(), 42);
    EXPECT_EQ(steps, (std::vector<bool>{true, true, true, true}));
}

TEST(QtMainExecutorTest, ShutdownDropsPendingWorkUnrunAndRefusesLaterWork) {
    QtMainExecutor executor;
    auto captured = std::make_shared<int>(1);
    std::weak_ptr<int> watch = captured;
    std::atomic<int> runs = 0;
    executor.post([captured, &runs] { ++runs; });
    // One copy and one move leave the two pieces of work as the only owners, so `watch` expires
    // only if both are dropped.
    executor.postAfter(1ms, [captured = std::move(captured), &runs] { ++runs; });
    executor.shutdown();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(executor.pendingCount(), 0u);

    auto late = std::make_shared<int>(2);
    std::weak_ptr<int> watchLate = late;
    executor.post([late, &runs] { ++runs; });
    const Cancellable refused = executor.postAfter(0ms, [late = std::move(late), &runs] { ++runs; });
    EXPECT_TRUE(watchLate.expired());
    EXPECT_TRUE(refused.isCancelled());
    runLoopFor(20ms);
    EXPECT_EQ(runs, 0);
}

TEST(QtMainExecutorTest, DestroyingItDropsPendingWork) {
    auto captured = std::make_shared<int>(1);
    std::weak_ptr<int> watch = captured;
    // Declared outside the executor's scope, so it can still be read after the executor is gone.
    std::atomic<int> runs = 0;
    {
        QtMainExecutor executor;
        executor.post([captured, &runs] { ++runs; });
        executor.postAfter(1ms, [captured = std::move(captured), &runs] { ++runs; });
    }
    EXPECT_TRUE(watch.expired());
    // Its wake event left Qt's queue with it.
    runLoopFor(20ms);
    EXPECT_EQ(runs, 0);
}

// Posts, delayed posts and cancels from several threads while the GUI thread runs the work:
// nothing runs twice, nothing that was not cancelled is lost, and nothing is left behind.
TEST(QtMainExecutorTest, ConcurrentPostsAndCancelsKeepEveryItemAccountedFor) {
    QtMainExecutor executor;
    static constexpr int threads = 4;
    static constexpr int perThread = 300;
    // Sized up front, as atomics can be neither copied nor moved.
    std::vector<std::atomic<int>> runs(threads * perThread);
    std::vector<std::atomic<bool>> cancelled(threads * perThread);
    std::atomic<int> posts = 0;
    std::atomic<int> finished = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const int id = t * perThread + i;
                // Spreads the deadlines over 0 to 1999 microseconds, out of posting order: id 54
                // waits 1998, id 55 only 35.
                const auto delay = std::chrono::microseconds((id * 37) % 2000);
                const Cancellable handle = executor.postAfter(delay, [&runs, id] { ++runs[id]; });
                if (i % 3 == 0) {
                    handle.cancel();
                    // Set even if the work ran before the cancel reached it, so a cancelled id may
                    // have run once or not at all.
                    cancelled[id] = true;
                }
                executor.post([&posts] { ++posts; });
            }
            // Counted after a thread's last post, so once all have finished, a pending count of
            // zero is final.
            ++finished;
        });
    // The GUI thread keeps running work while they post.
    const bool allPosted = runLoopUntil([&] { return finished == threads; });
    for (auto& worker : workers) worker.join();
    ASSERT_TRUE(allPosted);
    ASSERT_TRUE(runLoopUntil([&] { return executor.pendingCount() == 0; }));
    EXPECT_EQ(posts, threads * perThread);
    for (int id = 0; id < threads * perThread; ++id) {
        EXPECT_LE(runs[id], 1) << id;
        if (!cancelled[id]) {
            EXPECT_EQ(runs[id], 1) << id;
        }
    }
}

}  // namespace
}  // namespace tessaray
