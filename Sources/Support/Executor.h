#pragma once

#include "Clock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessaray {

// Handle to delayed work. Cancelling it before the work starts takes the work out of its
// executor there and then: it never runs, what it captured is released at once, and the executor
// keeps nothing of it. Cancelling work that started already, cancelling again, or cancelling after
// the executor is gone does nothing.
class Cancellable {
public:
    Cancellable() = default;
    // For executors: `remove` takes the work out of the executor; the first cancel() calls it.
    explicit Cancellable(std::function<void()> remove);
    // A handle cancelled already: what postAfter() gives once its executor has shut down.
    static Cancellable cancelled();
    void cancel() const;
    bool isCancelled() const { return state_ && state_->cancelled.load(); }

private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::function<void()> remove;
    };
    std::shared_ptr<State> state_;
};

// Something that runs work: a serial queue, a pool, the main thread, or a test's manual loop.
// Work still pending when an executor shuts down or is destroyed, and work posted after it shut
// down, is destroyed unrun; postAfter() on a shut-down executor gives an already cancelled handle.
// Cancelling a handle that postAfter() gave takes the work out at once (SharedWorkList::handleFor
// does that for an executor built on a TimedWorkList).
class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> work) = 0;
    virtual Cancellable postAfter(Nanoseconds delay, std::function<void()> work) = 0;
    // True on a thread that is running this executor's work right now.
    virtual bool isCurrent() const = 0;
    // The clock that postAfter() measures delays on.
    virtual const Clock& clock() const = 0;
};

// Work ordered by deadline, then by the order it was added. Not locked: its owner locks it.
class TimedWorkList {
public:
    // Deadline, then sequence number; unique for the life of the list.
    using Key = std::pair<std::uint64_t, std::uint64_t>;
    using Items = std::map<Key, std::function<void()>>;

    Key add(std::uint64_t deadline, std::function<void()> work);
    // Takes out the work under `key`; empty when it already ran or was taken. The work is returned
    // so that its owner can destroy it after letting go of its lock.
    std::function<void()> remove(Key key);
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    std::uint64_t nextDeadline() const { return items_.begin()->first.first; }
    std::function<void()> popFirst();
    // Takes out everything; keys given out stay unique, so a late cancel never hits new work.
    Items takeAll() { return std::exchange(items_, {}); }

private:
    Items items_;
    std::uint64_t nextSequence_ = 0;
};

// A timed list with its lock, shared by an executor (whose state derives from it) and the handles
// of its delayed work.
struct SharedWorkList {
    std::mutex mutex;
    TimedWorkList work;

    // A handle whose cancel() takes the work under `key` out of `list`, if both are still there,
    // and destroys it outside the lock: what it captured may own the executor.
    static Cancellable handleFor(const std::shared_ptr<SharedWorkList>& list, TimedWorkList::Key key);
};

enum class QueuePriority { userInteractive, userInitiated, utility, background };

// Threads that take work from one timed list; the base of SerialQueue and WorkerPool.
class ThreadedExecutor : public Executor {
public:
    ~ThreadedExecutor() override;
    void post(std::function<void()> work) override;
    Cancellable postAfter(Nanoseconds delay, std::function<void()> work) override;
    bool isCurrent() const override;
    const Clock& clock() const override { return SystemClock::shared(); }
    const std::string& label() const { return label_; }
    // Work waiting to run, due or delayed. Cancelled work is not counted: it is gone.
    std::size_t pendingCount() const;
    // Stops the threads; pending work is dropped. Safe to call from one of its own threads.
    void shutdown();

protected:
    ThreadedExecutor(std::string label, QueuePriority priority, unsigned threadCount);

private:
    // What the threads use lives apart from the executor: work may drop the executor's last
    // owner, and the thread running that work then finds its state still there.
    struct State;
    static void runLoop(std::shared_ptr<State> state);

    std::string label_;
    std::shared_ptr<State> state_;
};

// Runs work one item at a time, in order, on a thread of its own.
class SerialQueue final : public ThreadedExecutor {
public:
    explicit SerialQueue(std::string label, QueuePriority priority = QueuePriority::userInitiated)
        : ThreadedExecutor(std::move(label), priority, 1) {}
};

// Runs work concurrently on a fixed number of threads.
class WorkerPool final : public ThreadedExecutor {
public:
    WorkerPool(std::string label, unsigned threadCount, QueuePriority priority = QueuePriority::utility)
        : ThreadedExecutor(std::move(label), priority, threadCount == 0 ? 1 : threadCount) {}
};

// Deterministic executor for tests: work runs only inside runUntilIdle() or advance(), on the
// calling thread, with delays measured on a virtual clock.
class ManualExecutor final : public Executor {
public:
    explicit ManualExecutor(VirtualClock& clock);
    ~ManualExecutor() override;
    void post(std::function<void()> work) override;
    Cancellable postAfter(Nanoseconds delay, std::function<void()> work) override;
    bool isCurrent() const override;
    const Clock& clock() const override { return clock_; }

    // Runs all work that is due now, including work posted while running. Returns how many ran.
    std::size_t runUntilIdle();
    // Moves the clock forward by `by`, running timers in deadline order at their own times.
    std::size_t advance(Nanoseconds by);
    bool hasPendingWork() const { return pendingCount() != 0; }
    // Work waiting to run, due or delayed. Cancelled work is not counted: it is gone.
    std::size_t pendingCount() const;

private:
    // Shared with the handles of delayed work, which reach the list through it.
    struct State;

    VirtualClock& clock_;
    std::shared_ptr<State> state_;
    std::atomic<std::thread::id> runningOn_{};
};

// The main thread's executor. The application installs its event loop's executor at launch, before
// anything uses get(); in tools and tests that install none, a serial queue named "tessaray.main"
// stands in from the first get() on. Either stays for the life of the process, so the reference
// that get() returns never dangles.
class MainExecutor {
public:
    // Once, and before the first get(); anything else is a programming error (asserted).
    static void install(std::shared_ptr<Executor> executor);
    static Executor& get();
};

}  // namespace tessaray
