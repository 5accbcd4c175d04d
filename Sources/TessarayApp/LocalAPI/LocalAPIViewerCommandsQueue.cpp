#include "LocalAPIViewerCommandsQueue.h"

#include "ControlKit/ControlClient.h"
#include "LocalAPIParameters.h"
#include "LocalAPIViewerCommands.h"

#include <utility>

namespace tessaray {

std::shared_ptr<LocalAPIViewerCommandsQueue> LocalAPIViewerCommandsQueue::create(Executor& main, Binding binding) {
    return std::shared_ptr<LocalAPIViewerCommandsQueue>(new LocalAPIViewerCommandsQueue(main, std::move(binding)));
}

LocalAPIViewerCommandsQueue::LocalAPIViewerCommandsQueue(Executor& main, Binding binding)
    : main_(main), binding_(std::move(binding)), caller_(ControlClient::newCaller()) {}

void LocalAPIViewerCommandsQueue::setOnRoom(std::function<void()> hook) {
    std::lock_guard guard(lock_);
    onRoom_ = std::move(hook);
}

std::optional<nlohmann::json> LocalAPIViewerCommandsQueue::push(nlohmann::json command) {
    if (LocalAPIParameters::string(command, "action") == "keyframe") {
        requestKeyframe(std::move(command));
        return std::nullopt;
    }
    // A contact right behind another one, with nothing between them, moves a finger that is down.
    const bool contact = LocalAPIViewerCommands::movesTheFinger(command) && LocalAPIViewerCommands::presses(command);
    {
        std::lock_guard guard(lock_);
        if (closed_) return std::nullopt;
        const bool move = contact && fingerDownAtEnd_;
        if (waiting_.size() >= maxWaiting) {
            // Only a move may take the place of the move waiting last; all else waits with the
            // viewer until the line has room.
            if (!move || !waiting_.back().move) {
                roomWanted_ = true;
                return command;
            }
            waiting_.back().command = std::move(command);
            return std::nullopt;
        }
        fingerDownAtEnd_ = contact;
        waiting_.push_back({std::move(command), move});
        if (std::exchange(draining_, true)) return std::nullopt;
    }
    spawnDetached(main_, drain(shared_from_this()), stop_.get_token());
    return std::nullopt;
}

void LocalAPIViewerCommandsQueue::requestKeyframe(nlohmann::json command) {
    // It drives no input, so it waits for none.
    if (keyframeOnTheWay_.exchange(true)) return;
    main_.post([self = shared_from_this(), command = std::move(command)]() mutable {
        self->keyframeOnTheWay_.store(false);
        {
            std::lock_guard guard(self->lock_);
            if (self->closed_) return;
        }
        spawnDetached(self->main_, self->binding_.run(std::move(command), self->binding_.inputFactory));
    });
}

void LocalAPIViewerCommandsQueue::close() {
    {
        std::lock_guard guard(lock_);
        if (std::exchange(closed_, true)) return;
        waiting_.clear();
        roomWanted_ = false;
        onRoom_ = nullptr;
    }
    main_.post([self = shared_from_this()] { self->finish(); });
}

void LocalAPIViewerCommandsQueue::finish() {
    stop_.request_stop();
    // A running command lets go once it has ended.
    if (!running_) releaseHeld();
}

void LocalAPIViewerCommandsQueue::releaseHeld() {
    letGo(LocalAPIViewerInputHolds::LetGo::everything());
    if (const auto control = binding_.control ? binding_.control() : nullptr) control->forgetCaller(caller_);
}

void LocalAPIViewerCommandsQueue::letGo(const LocalAPIViewerInputHolds::LetGo& what) {
    if (!holds_->holdsAnything()) return;
    if (const auto control = binding_.control ? binding_.control() : nullptr) holds_->letGoInto(*inputFor(control), what);
}

std::shared_ptr<LocalAPIViewerInput> LocalAPIViewerCommandsQueue::inputFor(std::shared_ptr<ControlClient> control) const {
    return LocalAPIViewerInput::actingAs(binding_.inputFactory(std::move(control)), caller_);
}

LocalAPIViewerInputFactory LocalAPIViewerCommandsQueue::watchedInputFactory() const {
    return [holds = holds_, inner = binding_.inputFactory, caller = caller_](std::shared_ptr<ControlClient> control) {
        return holds->watching(LocalAPIViewerInput::actingAs(inner(std::move(control)), caller));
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
    self->running_ = true;
    try {
        for (std::size_t taken = 0;; ++taken) {
            // Commands whose input is sent at once resume this loop inside their own calls, and a
            // viewer held back refills the line as it drains: now and then the loop goes on from a
            // post, so that its stack cannot grow with the viewer's stream.
            if (taken > 0 && taken % resumeFromAPostEvery == 0) co_await resumeOn(self->main_);
            Waiting next;
            std::function<void()> onRoom;
            {
                std::lock_guard guard(self->lock_);
                if (self->waiting_.empty()) {
                    self->draining_ = false;
                    break;
                }
                next = std::move(self->waiting_.front());
                self->waiting_.pop_front();
                if (std::exchange(self->roomWanted_, false)) onRoom = self->onRoom_;
            }
            if (onRoom) onRoom();
            auto command = self->binding_.run(std::move(next.command), self->watchedInputFactory());
            co_await std::move(command);
            auto sending = self->untilSent();
            co_await std::move(sending);
        }
    } catch (const CancellationError&) {
        // The viewer went: close() has dropped the rest.
    }
    self->running_ = false;
    bool closed = false;
    {
        std::lock_guard guard(self->lock_);
        closed = self->closed_;
    }
    if (closed) self->releaseHeld();
}

}  // namespace tessaray
