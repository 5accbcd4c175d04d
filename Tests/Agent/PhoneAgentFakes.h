#pragma once

// In-process stand-ins for what a coordinator calls: a scripted chat model, an observation
// source and an action executor, each of which can be held at its call (a stall) until the test
// lets it go. A held call ignores cancellation, like a request or a batch that is already under
// way, so a test can deliver its late result after a cancel.

#include "Support/Task.h"
#include "TessarayApp/Agent/AgentIntegrationError.h"
#include "TessarayApp/Agent/PhoneAgentCoordinator.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace tessaray::testing {

// Counts calls and holds them while armed.
template <class T>
class Stall {
public:
    // Holds the next `calls` calls.
    void arm(int calls = 1) {
        std::lock_guard lock(mutex_);
        armed_ = calls;
    }
    bool isArmed() {
        std::lock_guard lock(mutex_);
        return armed_ > 0;
    }
    // Awaited by a held call; the stop of the awaiting task does not end it.
    Task<T> hold() {
        Continuation<T> held;
        held.onCancel([] {});
        {
            std::lock_guard lock(mutex_);
            --armed_;
            held_.push_back(held);
            changed_.notify_all();
        }
        co_return co_await held;
    }
    bool waitHeld(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return !held_.empty(); });
    }
    void release(T value) {
        Continuation<T> held;
        {
            std::lock_guard lock(mutex_);
            held = held_.front();
            held_.pop_front();
        }
        held.resume(std::move(value));
    }
    void fail(std::exception_ptr error) {
        Continuation<T> held;
        {
            std::lock_guard lock(mutex_);
            held = held_.front();
            held_.pop_front();
        }
        held.fail(std::move(error));
    }
    // Stops holding and lets every held call go with `value`.
    void releaseAll(const T& value) {
        std::deque<Continuation<T>> held;
        {
            std::lock_guard lock(mutex_);
            armed_ = 0;
            std::swap(held, held_);
        }
        for (const auto& call : held) call.resume(value);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int armed_ = 0;
    std::deque<Continuation<T>> held_;
};

inline AgentToolCall phoneCall(const std::string& arguments) {
    return AgentToolCall{"call", "perform_phone_actions", AgentJSONValue::parse(arguments), arguments};
}

inline AgentChatResponse replyWith(std::vector<AgentToolCall> calls, std::string text = "",
                                   std::optional<std::string> finishReason = std::string("tool_calls"),
                                   std::int64_t completionTokens = 12) {
    AgentChatResponse response;
    response.model = "fake";
    response.text = std::move(text);
    response.toolCalls = std::move(calls);
    response.finishReason = std::move(finishReason);
    response.usage = {50, completionTokens, 50 + completionTokens};
    response.latencyMilliseconds = 20;
    return response;
}

inline AgentChatResponse replyWith(const std::string& arguments) { return replyWith({phoneCall(arguments)}); }

// Answers from a queue of replies (the last one repeats), or throws the queued error.
class ScriptedModel final : public AgentLLMProvider {
public:
    using Answer = std::function<AgentChatResponse(const AgentChatRequest&)>;

    void add(AgentChatResponse response) {
        std::lock_guard lock(mutex_);
        answers_.push_back([response](const AgentChatRequest&) { return response; });
    }
    void add(const std::string& arguments) { add(replyWith(arguments)); }
    void addFailure(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        answers_.push_back([error](const AgentChatRequest&) -> AgentChatResponse { std::rethrow_exception(error); });
    }

    Task<AgentChatResponse> complete(AgentChatRequest request) override {
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            answer = answers_.size() > 1 ? answers_.front() : answers_.back();
            if (answers_.size() > 1) answers_.pop_front();
        }
        if (stall.isArmed()) co_return co_await stall.hold();
        co_return answer(request);
    }

    std::vector<AgentChatRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    Stall<AgentChatResponse> stall;

private:
    std::mutex mutex_;
    std::deque<Answer> answers_;
    std::vector<AgentChatRequest> requests_;
};

// The same observation every step, unless one is queued; errors can be queued too.
class FakeObservations {
public:
    explicit FakeObservations(AgentPhoneObservation standard = {"Home Screen", std::nullopt, std::nullopt, std::nullopt})
        : standard_(std::move(standard)) {}

    void add(AgentPhoneObservation observation) {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(observation));
    }
    void failWith(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        failure_ = error;
    }

    PhoneAgentCoordinator::ObservationProvider provider() {
        return [this]() -> Task<AgentPhoneObservation> { return observe(this); };
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    Stall<AgentPhoneObservation> stall;

private:
    static Task<AgentPhoneObservation> observe(FakeObservations* self) {
        AgentPhoneObservation next;
        {
            std::lock_guard lock(self->mutex_);
            ++self->calls_;
            if (self->failure_) std::rethrow_exception(self->failure_);
            next = self->queued_.empty() ? self->standard_ : self->queued_.front();
            if (!self->queued_.empty()) self->queued_.pop_front();
        }
        if (self->stall.isArmed()) co_return co_await self->stall.hold();
        co_return next;
    }

    std::mutex mutex_;
    AgentPhoneObservation standard_;
    std::deque<AgentPhoneObservation> queued_;
    std::exception_ptr failure_;
    int calls_ = 0;
};

// Records every batch; answers with the queued outcomes in order, then with a plain result.
class FakeExecutor {
public:
    void addOutcome(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(error);
    }
    PhoneAgentCoordinator::ActionExecutor executor() {
        return [this](std::vector<AgentPhoneAction> batch) -> Task<AgentActionExecutionResult> {
            return execute(this, std::move(batch));
        };
    }
    std::vector<std::vector<AgentPhoneAction>> batches() {
        std::lock_guard lock(mutex_);
        return batches_;
    }

    Stall<AgentActionExecutionResult> stall;
    std::optional<std::string> summary = std::string("Screen settled");

private:
    static Task<AgentActionExecutionResult> execute(FakeExecutor* self, std::vector<AgentPhoneAction> batch) {
        std::exception_ptr outcome;
        {
            std::lock_guard lock(self->mutex_);
            self->batches_.push_back(batch);
            if (!self->outcomes_.empty()) {
                outcome = self->outcomes_.front();
                self->outcomes_.pop_front();
            }
        }
        if (outcome) std::rethrow_exception(outcome);
        if (self->stall.isArmed()) co_return co_await self->stall.hold();
        co_return AgentActionExecutionResult{self->summary};
    }

    std::mutex mutex_;
    std::deque<std::exception_ptr> outcomes_;
    std::vector<std::vector<AgentPhoneAction>> batches_;
};

}  // namespace tessaray::testing
