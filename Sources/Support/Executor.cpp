#include "Executor.h"

#include <algorithm>
#include <cassert>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessaray {

Cancellable::Cancellable(std::function<void()> remove) : state_(std::make_shared<State>()) {
    state_->remove = std::move(remove);
}

void Cancellable::cancel() const {
    if (!state_ || state_->cancelled.exchange(true)) return;
    // Moved out first: destroying the work may release the last handle, and this state with it.
    const auto remove = std::move(state_->remove);
    if (remove) remove();
}

Cancellable Cancellable::cancelled() {
    Cancellable handle{std::function<void()>()};
    handle.cancel();
    return handle;
}

TimedWorkList::Key TimedWorkList::add(std::uint64_t deadline, std::function<void()> work) {
    const Key key{deadline, nextSequence_++};
    items_.emplace(key, std::move(work));
    return key;
}

std::function<void()> TimedWorkList::remove(Key key) {
    auto found = items_.find(key);
    if (found == items_.end()) return {};
    auto work = std::move(found->second);
    items_.erase(found);
    return work;
}

std::function<void()> TimedWorkList::popFirst() {
    auto work = std::move(items_.begin()->second);
    items_.erase(items_.begin());
    return work;
}

Cancellable SharedWorkList::handleFor(const std::shared_ptr<SharedWorkList>& list, TimedWorkList::Key key) {
    return Cancellable([weakList = std::weak_ptr<SharedWorkList>(list), key] {
        const auto alive = weakList.lock();
        if (!alive) return;
        std::function<void()> removed;
        {
            std::lock_guard lock(alive->mutex);
            removed = alive->work.remove(key);
        }
        // `removed` goes here, after the lock.
    });
}

namespace {

std::uint64_t deadlineAfter(std::uint64_t now, Nanoseconds delay) {
    return now + static_cast<std::uint64_t>(std::max<std::int64_t>(0, delay.count()));
}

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

struct ThreadedExecutor::State : SharedWorkList {
    std::string label;
    QueuePriority priority;
    std::condition_variable wake;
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
    TimedWorkList::Items dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped = state_->work.takeAll();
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

// Once the lock is released, the work may run on another thread and its owner destroy this
// executor at once: the wake-up and the handle are done under the lock, and nothing after it.
void ThreadedExecutor::post(std::function<void()> work) {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->work.add(monotonicNow(), std::move(work));
    state_->wake.notify_one();
}

Cancellable ThreadedExecutor::postAfter(Nanoseconds delay, std::function<void()> work) {
    const auto deadline = deadlineAfter(monotonicNow(), delay);
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return Cancellable::cancelled();
    auto handle = SharedWorkList::handleFor(state_, state_->work.add(deadline, std::move(work)));
    state_->wake.notify_one();
    return handle;
}

std::size_t ThreadedExecutor::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->work.size();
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
        auto work = state->work.popFirst();
        lock.unlock();
        work();
        // Captured state is released outside the lock; it may hold the executor's last owner.
        work = nullptr;
        lock.lock();
    }
    currentThreadedExecutorState = nullptr;
}

struct ManualExecutor::State : SharedWorkList {};

ManualExecutor::ManualExecutor(VirtualClock& clock) : clock_(clock), state_(std::make_shared<State>()) {}

ManualExecutor::~ManualExecutor() {
    // Dropped work is destroyed outside the lock, and may post again as it goes (a dropped timer
    // ends its sleep, whose task then posts its last step): repeat until nothing is left.
    for (;;) {
        TimedWorkList::Items dropped;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->work.empty()) return;
            dropped = state_->work.takeAll();
        }
    }
}

void ManualExecutor::post(std::function<void()> work) {
    std::lock_guard lock(state_->mutex);
    state_->work.add(clock_.now(), std::move(work));
}

Cancellable ManualExecutor::postAfter(Nanoseconds delay, std::function<void()> work) {
    std::lock_guard lock(state_->mutex);
    return SharedWorkList::handleFor(state_, state_->work.add(deadlineAfter(clock_.now(), delay), std::move(work)));
}

bool ManualExecutor::isCurrent() const { return runningOn_.load() == std::this_thread::get_id(); }

std::size_t ManualExecutor::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->work.size();
}

std::size_t ManualExecutor::runUntilIdle() {
    const auto previous = runningOn_.exchange(std::this_thread::get_id());
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->work.empty() || state_->work.nextDeadline() > clock_.now()) break;
            work = state_->work.popFirst();
        }
        work();
        ++ran;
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
            std::lock_guard lock(state_->mutex);
            if (state_->work.empty() || state_->work.nextDeadline() > target) break;
            next = state_->work.nextDeadline();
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
