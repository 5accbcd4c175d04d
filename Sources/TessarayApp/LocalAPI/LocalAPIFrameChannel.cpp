/*
 * Passes frames from producer threads to one reading task through a bounded queue under a mutex.
 * offer() and finish() take the parked continuation out of waiter_ under the lock but resume it
 * after unlocking, so a reader that runs at once can lock the mutex again.
 */
#include "LocalAPIFrameChannel.h"

namespace tessaray {

// A capacity of 0 would make offer() pop from an empty queue, so 1 is the least.
LocalAPIFrameChannel::LocalAPIFrameChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void LocalAPIFrameChannel::offer(Frame frame) {
    std::optional<Continuation<>> waiter;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        if (frames_.size() == capacity_) {
            frames_.pop_front();
            gap_ = true;
        }
        frames_.push_back(std::move(frame));
        waiter = std::exchange(waiter_, std::nullopt);
    }
    if (waiter) waiter->resume();
}

void LocalAPIFrameChannel::finish() {
    std::optional<Continuation<>> waiter;
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        frames_.clear();
        waiter = std::exchange(waiter_, std::nullopt);
    }
    if (waiter) waiter->resume();
}

Task<std::optional<LocalAPIFrameChannel::Item>> LocalAPIFrameChannel::next() {
    for (;;) {
        Continuation<> ready;
        {
            std::lock_guard lock(mutex_);
            if (finished_) co_return std::nullopt;
            if (!frames_.empty()) {
                Item item{std::move(frames_.front()), std::exchange(gap_, false)};
                frames_.pop_front();
                co_return item;
            }
            // Stored under the lock that found the queue empty: an offer arriving before the
            // co_await already finds it.
            waiter_ = ready;
        }
        co_await ready;
    }
}

}  // namespace tessaray
