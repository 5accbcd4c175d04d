#include "Executor.h"

#include <cassert>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessaray {

Cancellable TimedWorkList::add(std::uint64_t deadline, std::function<void()> work) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    items_.push(Item{deadline, nextSequence_++, std::move(work), flag});
    return Cancellable(flag);
}

TimedWorkList::Item TimedWorkList::popFirst() {
    // priority_queue exposes only a const top(); the item is removed right after the move.
    Item first = std::move(const_cast<Item&>(items_.top()));
    items_.pop();
    return first;
}

void TimedWorkList::clear() { items_ = {}; }

namespace {

void applyThreadIdentity(const std::string& label, QueuePriority priority) {
    // Thread names are limited to 15 bytes.
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    int nice = 0;
    switch (priority) {
    case QueuePriority::userInteractive: nice = -10; break;
    case QueuePriority::userInitiated: nice = 0; break;
    case QueuePriority::utility: nice = 5; break;
    case QueuePriority::background: nice = 10; break;
    }
    // Raising priority needs a privilege we may not have; the queue works either way.
    if (nice != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
}

thread_local const void* currentThreadedExecutorState = nullptr;

}  // namespace

struct ThreadedExecutor::State {
    std::string label;
    QueuePriority priority;
    std::mutex mutex;
    std::condition_variable wake;
    TimedWorkList work;
    bool stopping = false;
    std::vector<std::thread> threads;
};

ThreadedExecutor::ThreadedExecutor(std::string label, QueuePriority priority, unsigned threadCount)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    state_->label = label_;
    state_->priority = priority;
    std::lock_guard lock(state_->mutex);
    state_->threads.reserve(threadCount);
    for (unsigned i = 0; i < threadCount; ++i) state_->threads.emplace_back(runLoop, state_);
}

ThreadedExecutor::~ThreadedExecutor() { shutdown(); }

void ThreadedExecutor::shutdown() {
    TimedWorkList dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        std::swap(dropped, state_->work);
        std::swap(threads, state_->threads);
    }
    state_->wake.notify_all();
    // Dropped work is destroyed outside the lock: what it captured may own this executor.
    dropped.clear();
    for (auto& thread : threads) {
        // The last owner can let go from inside its own work; that thread finishes on its own.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

void ThreadedExecutor::post(std::function<void()> work) { postAfter(Nanoseconds(0), std::move(work)); }

Cancellable ThreadedExecutor::postAfter(Nanoseconds delay, std::function<void()> work) {
    const auto deadline = monotonicNow() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, delay.count()));
    Cancellable handle;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return Cancellable(std::make_shared<std::atomic<bool>>(true));
        handle = state_->work.add(deadline, std::move(work));
    }
    state_->wake.notify_one();
    return handle;
}

bool ThreadedExecutor::isCurrent() const { return currentThreadedExecutorState == state_.get(); }

void ThreadedExecutor::runLoop(std::shared_ptr<State> state) {
    applyThreadIdentity(state->label, state->priority);
    currentThreadedExecutorState = state.get();
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
        if (state->work.empty()) {
            state->wake.wait(lock);
            continue;
        }
        const auto now = monotonicNow();
        const auto deadline = state->work.nextDeadline();
        if (deadline > now) {
            state->wake.wait_for(lock, Nanoseconds(deadline - now));
            continue;
        }
        auto item = state->work.popFirst();
        lock.unlock();
        if (!item.cancelled->load()) item.work();
        // Captured state is released outside the lock; it may hold the executor's last owner.
        item = {};
        lock.lock();
    }
    currentThreadedExecutorState = nullptr;
}

ManualExecutor::~ManualExecutor() {
    // Dropped work is destroyed outside the lock, and may post again as it goes (a dropped timer
    // ends its sleep, whose task then posts its last step): repeat until nothing is left.
    for (;;) {
        TimedWorkList dropped;
        {
            std::lock_guard lock(mutex_);
            if (work_.empty()) return;
            std::swap(dropped, work_);
        }
    }
}

void ManualExecutor::post(std::function<void()> work) { postAfter(Nanoseconds(0), std::move(work)); }

Cancellable ManualExecutor::postAfter(Nanoseconds delay, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    return work_.add(clock_.now() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, delay.count())),
                     std::move(work));
}

bool ManualExecutor::isCurrent() const { return runningOn_.load() == std::this_thread::get_id(); }

bool ManualExecutor::hasPendingWork() const {
    std::lock_guard lock(mutex_);
    return !work_.empty();
}

std::size_t ManualExecutor::runUntilIdle() {
    const auto previous = runningOn_.exchange(std::this_thread::get_id());
    std::size_t ran = 0;
    for (;;) {
        TimedWorkList::Item item;
        {
            std::lock_guard lock(mutex_);
            if (work_.empty() || work_.nextDeadline() > clock_.now()) break;
            item = work_.popFirst();
        }
        if (!item.cancelled->load()) {
            item.work();
            ++ran;
        }
    }
    runningOn_.store(previous);
    return ran;
}

std::size_t ManualExecutor::advance(Nanoseconds by) {
    const auto target = clock_.now() + static_cast<std::uint64_t>(by.count());
    std::size_t ran = runUntilIdle();
    for (;;) {
        std::uint64_t next;
        {
            std::lock_guard lock(mutex_);
            if (work_.empty() || work_.nextDeadline() > target) break;
            next = work_.nextDeadline();
        }
        if (next > clock_.now()) clock_.set(next);
        ran += runUntilIdle();
    }
    if (target > clock_.now()) clock_.set(target);
    return ran + runUntilIdle();
}

namespace {
std::mutex mainMutex;
std::shared_ptr<Executor> mainExecutor;
}  // namespace

void MainExecutor::install(std::shared_ptr<Executor> executor) {
    std::lock_guard lock(mainMutex);
    // Replacing the executor would destroy the one that earlier get() callers still hold.
    assert(executor && !mainExecutor && "MainExecutor::install() once, before the first get()");
    if (!mainExecutor) mainExecutor = std::move(executor);
}

Executor& MainExecutor::get() {
    std::lock_guard lock(mainMutex);
    if (!mainExecutor) mainExecutor = std::make_shared<SerialQueue>("tessaray.main");
    return *mainExecutor;
}

}  // namespace tessaray
