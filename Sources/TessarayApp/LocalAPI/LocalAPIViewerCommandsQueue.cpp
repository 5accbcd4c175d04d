#include "LocalAPIViewerCommandsQueue.h"

#include "LocalAPIParameters.h"
#include "LocalAPIViewerCommands.h"

#include <utility>

namespace tessaray {

std::shared_ptr<LocalAPIViewerCommandsQueue> LocalAPIViewerCommandsQueue::create(Executor& main, Binding binding) {
    return std::shared_ptr<LocalAPIViewerCommandsQueue>(new LocalAPIViewerCommandsQueue(main, std::move(binding)));
}

LocalAPIViewerCommandsQueue::LocalAPIViewerCommandsQueue(Executor& main, Binding binding)
    : main_(main), binding_(std::move(binding)) {}

void LocalAPIViewerCommandsQueue::push(nlohmann::json command) {
    // Commands on their way to the main executor count as waiting, so that a flood is bounded
    // before it gets there; its releases come down to one.
    if (onTheWay_.load() >= maxWaiting) {
        const bool release = LocalAPIParameters::string(command, "action") != "keyframe" &&
                             !LocalAPIViewerCommands::presses(command);
        if (release && !releaseOnTheWay_.exchange(true)) {
            main_.post([self = shared_from_this()] {
                self->releaseOnTheWay_.store(false);
                if (!self->closed_) self->releaseAllInstead();
            });
        }
        return;
    }
    onTheWay_.fetch_add(1);
    main_.post([self = shared_from_this(), command = std::move(command)]() mutable {
        self->onTheWay_.fetch_sub(1);
        self->enqueue(std::move(command));
    });
}

void LocalAPIViewerCommandsQueue::close() {
    main_.post([self = shared_from_this()] { self->finish(); });
}

void LocalAPIViewerCommandsQueue::enqueue(nlohmann::json command) {
    if (closed_) return;
    if (LocalAPIParameters::string(command, "action") == "keyframe") {
        // It drives no input, so it waits for none.
        spawnDetached(main_, binding_.run(std::move(command), binding_.inputFactory));
        return;
    }
    if (waiting_.size() < maxWaiting) {
        waiting_.push_back({std::move(command)});
        startDraining();
    } else if (!LocalAPIViewerCommands::presses(command)) {
        releaseAllInstead();
    }
}

void LocalAPIViewerCommandsQueue::releaseAllInstead() {
    // None of the waiting presses has gone out, so letting go of what is held covers the release
    // and every one waiting.
    waiting_.clear();
    waiting_.push_back({{}, true});
    startDraining();
}

void LocalAPIViewerCommandsQueue::startDraining() {
    if (std::exchange(draining_, true)) return;
    spawnDetached(main_, drain(shared_from_this()), stop_.get_token());
}

void LocalAPIViewerCommandsQueue::finish() {
    if (closed_) return;
    closed_ = true;
    waiting_.clear();
    stop_.request_stop();
    // A running command lets go once it has ended.
    if (!draining_) releaseHeld();
}

void LocalAPIViewerCommandsQueue::releaseHeld() {
    if (!holds_->holdsAnything()) return;
    if (const auto control = binding_.control ? binding_.control() : nullptr)
        holds_->releaseInto(*binding_.inputFactory(control));
}

LocalAPIViewerInputFactory LocalAPIViewerCommandsQueue::watchedInputFactory() const {
    return [holds = holds_, inner = binding_.inputFactory](std::shared_ptr<ControlClient> control) {
        return holds->watching(inner(std::move(control)));
    };
}

Task<> LocalAPIViewerCommandsQueue::untilSent() {
    const auto control = binding_.control ? binding_.control() : nullptr;
    if (!control) co_return;
    const Continuation<> sent;
    binding_.inputFactory(control)->afterInputSent([sent] { sent.resume(); });
    Executor& executor = co_await currentExecutor();
    const Cancellable limit = executor.postAfter(sendWaitLimit, [sent] { sent.resume(); });
    try {
        co_await sent;
    } catch (const CancellationError&) {
        limit.cancel();
        throw;
    }
    limit.cancel();
}

Task<> LocalAPIViewerCommandsQueue::drain(std::shared_ptr<LocalAPIViewerCommandsQueue> self) {
    try {
        while (!self->waiting_.empty()) {
            Waiting next = std::move(self->waiting_.front());
            self->waiting_.pop_front();
            if (next.releasesAllHeld) {
                self->releaseHeld();
            } else {
                auto command = self->binding_.run(std::move(next.command), self->watchedInputFactory());
                co_await std::move(command);
            }
            auto sending = self->untilSent();
            co_await std::move(sending);
        }
    } catch (const CancellationError&) {
        // The viewer went: finish() has dropped the rest.
    }
    self->draining_ = false;
    if (self->closed_) self->releaseHeld();
}

}  // namespace tessaray
