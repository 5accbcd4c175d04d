/*
 * Runs posts through a single in-flight slot. A push either takes the free slot and sends at once
 * or parks its post in waiting_; when the sender reports the end of a post, the handler made in
 * send tells that post's callers, and sendNext starts the oldest waiting post or frees the slot.
 * The mutex guards the bookkeeping alone: the sender and the callbacks run with it released, so
 * they may call back into the queue.
 */
#include "InputPostQueue.h"

#include <optional>
#include <vector>

namespace tessaray {

std::shared_ptr<InputPostQueue> InputPostQueue::create(Sender sender) {
    // The constructor is private, out of make_shared's reach, and send needs a shared owner for
    // shared_from_this.
    return std::shared_ptr<InputPostQueue>(new InputPostQueue(std::move(sender)));
}

void InputPostQueue::push(HttpRequest request, Kind kind, Settled settled) {
    std::vector<Settled> outcome;
    if (settled) outcome.push_back(std::move(settled));
    {
        std::lock_guard lock(mutex_);
        if (sending_) {
            Waiting* target = kind == Kind::contact ? mergeTarget() : nullptr;
            if (target) {
                // The older contact's place and number stay; its callers stay in settled too and
                // hear the newer post's outcome.
                target->request = std::move(request);
                for (auto& each : outcome) target->settled.push_back(std::move(each));
            } else {
                waiting_.push_back(Waiting{std::move(request), kind, ++numbered_, std::move(outcome)});
            }
            return;
        }
        sending_ = true;
        inFlight_ = ++numbered_;
    }
    send(std::move(request), std::move(outcome));
}

void InputPostQueue::afterSent(std::function<void()> done) {
    {
        std::lock_guard lock(mutex_);
        if (sending_) {
            sentWaiters_.push_back(SentWaiter{numbered_, std::move(done)});
            return;
        }
    }
    done();
}

InputPostQueue::Waiting* InputPostQueue::mergeTarget() {
    if (waiting_.empty()) return nullptr;
    if (waiting_.back().kind == Kind::contact) return &waiting_.back();
    // Below the bound a key behind the last contact blocks merging; from 64 waiting posts on, the
    // search goes back past keys and buttons as far as the nearest release.
    if (waiting_.size() < mergeBound) return nullptr;
    for (auto entry = waiting_.rbegin(); entry != waiting_.rend(); ++entry) {
        if (entry->kind == Kind::release) return nullptr;
        if (entry->kind == Kind::contact) return &*entry;
    }
    return nullptr;
}

void InputPostQueue::dropWaiting() {
    std::deque<Waiting> dropped;
    {
        std::lock_guard lock(mutex_);
        for (auto& entry : waiting_) {
            if (entry.kind == Kind::release || entry.kind == Kind::controlRelease) dropped.push_back(std::move(entry));
        }
        std::swap(waiting_, dropped);
    }
    // `dropped` now holds the stale posts, released and told outside the lock.
    for (const auto& entry : dropped)
        for (const auto& settled : entry.settled) settled(false);
}

void InputPostQueue::send(HttpRequest request, std::vector<Settled> settled) {
    // The queue rides along with each post: one released with its owner still sends what waits.
    sender_(std::move(request), [self = shared_from_this(), settled = std::move(settled)](bool delivered) {
        for (const auto& each : settled) each(delivered);
        self->sendNext();
    });
}

void InputPostQueue::sendNext() {
    std::optional<HttpRequest> next;
    std::vector<Settled> nextSettled;
    std::vector<std::function<void()>> sent;
    {
        std::lock_guard lock(mutex_);
        // Post inFlight_ has ended, and with it every post numbered before it; once nothing waits,
        // every post given so far has gone (or was dropped), whatever its number.
        while (!sentWaiters_.empty() && (sentWaiters_.front().number <= inFlight_ || waiting_.empty())) {
            sent.push_back(std::move(sentWaiters_.front().done));
            sentWaiters_.pop_front();
        }
        if (waiting_.empty()) {
            sending_ = false;
        } else {
            next = std::move(waiting_.front().request);
            nextSettled = std::move(waiting_.front().settled);
            inFlight_ = waiting_.front().number;
            waiting_.pop_front();
        }
    }
    // If a post follows, sending_ is still true here, so a push made by one of these queues behind
    // it.
    for (const auto& done : sent) done();
    if (next) send(std::move(*next), std::move(nextSettled));
}

}  // namespace tessaray
