#pragma once

#include "Clock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace tessaray {

// Handle to delayed work; cancelling it before it runs makes it do nothing.
class Cancellable {
public:
    Cancellable() = default;
    explicit Cancellable(std::shared_ptr<std::atomic<bool>> flag) : cancelled_(std::move(flag)) {}
    void cancel() const {
        if (cancelled_) cancelled_->store(true);
    }
    bool isCancelled() const { return cancelled_ && cancelled_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Something that runs work: a serial queue, a pool, the main thread, or a test's manual loop.
// Work still pending when an executor shuts down or is destroyed, and work posted after it shut
// down, is destroyed unrun; postAfter() on a shut-down executor gives an already cancelled handle.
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
    struct Item {
        std::uint64_t deadline;
        std::uint64_t sequence;
        std::function<void()> work;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    Cancellable add(std::uint64_t deadline, std::function<void()> work);
    bool empty() const { return items_.empty(); }
    std::uint64_t nextDeadline() const { return items_.top().deadline; }
    // Removes and returns the earliest item as it is, cancelled or not, so that its owner can
    // destroy the work after letting go of its lock.
    Item popFirst();
    void clear();

private:
    struct Later {
        bool operator()(const Item& a, const Item& b) const {
            return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
        }
    };
    std::priority_queue<Item, std::vector<Item>, Later> items_;
    std::uint64_t nextSequence_ = 0;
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
    explicit ManualExecutor(VirtualClock& clock) : clock_(clock) {}
    ~ManualExecutor() override;
    void post(std::function<void()> work) override;
    Cancellable postAfter(Nanoseconds delay, std::function<void()> work) override;
    bool isCurrent() const override;
    const Clock& clock() const override { return clock_; }

    // Runs all work that is due now, including work posted while running. Returns how many ran.
    std::size_t runUntilIdle();
    // Moves the clock forward by `by`, running timers in deadline order at their own times.
    std::size_t advance(Nanoseconds by);
    bool hasPendingWork() const;

private:
    VirtualClock& clock_;
    mutable std::mutex mutex_;
    TimedWorkList work_;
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
