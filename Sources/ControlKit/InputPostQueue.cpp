#include "InputPostQueue.h"

namespace tessaray {

std::shared_ptr<InputPostQueue> InputPostQueue::create(Sender sender) {
    return std::shared_ptr<InputPostQueue>(new InputPostQueue(std::move(sender)));
}

void InputPostQueue::push(HttpRequest request, Kind kind) {
    {
        std::lock_guard lock(mutex_);
        if (sending_) {
            Waiting* target = kind == Kind::contact ? mergeTarget() : nullptr;
            if (target)
                target->request = std::move(request);
            else
                waiting_.push_back(Waiting{std::move(request), kind});
            return;
        }
        sending_ = true;
    }
    send(std::move(request));
}

InputPostQueue::Waiting* InputPostQueue::mergeTarget() {
    if (waiting_.empty()) return nullptr;
    if (waiting_.back().kind == Kind::contact) return &waiting_.back();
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
    // `dropped` now holds the stale posts, released outside the lock.
}

void InputPostQueue::send(HttpRequest request) {
    // The queue rides along with each post: one released with its owner still sends what waits.
    sender_(std::move(request), [self = shared_from_this()] { self->sendNext(); });
}

void InputPostQueue::sendNext() {
    HttpRequest next;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
            sending_ = false;
            return;
        }
        next = std::move(waiting_.front().request);
        waiting_.pop_front();
    }
    send(std::move(next));
}

}  // namespace tessaray
