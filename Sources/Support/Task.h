#pragma once

// C++20 coroutine tasks: lazy, carrying a stop token and the executor they run on.
//
//   Task<int> answer() { co_await sleepFor(10ms); co_return 42; }
//   auto handle = spawn(queue, answer());     // starts on `queue`
//   handle.cancel();                          // the sleep throws CancellationError
//
// A task awaited by another inherits the awaiting task's stop token and executor. Every
// suspension point here resumes on that executor, whichever thread completes it.

#include "Executor.h"

#include <cassert>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessaray {

class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

namespace detail {

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::stop_token stopToken;
    Executor* executor = nullptr;
};

template <class P>
concept TaskPromise = std::derived_from<P, PromiseBase>;

template <class T>
struct ResultSlot {
    std::variant<std::monostate, T, std::exception_ptr> result;
    template <class U>
    void return_value(U&& value) {
        result.template emplace<1>(std::forward<U>(value));
    }
    T take() {
        if (auto* error = std::get_if<2>(&result)) std::rethrow_exception(*error);
        return std::move(std::get<1>(result));
    }
    void fail(std::exception_ptr error) { result.template emplace<2>(std::move(error)); }
};

template <>
struct ResultSlot<void> {
    std::exception_ptr error;
    void return_void() {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
    void fail(std::exception_ptr e) { error = std::move(e); }
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::PromiseBase, detail::ResultSlot<T> {
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        auto final_suspend() noexcept {
            struct FinalAwaiter {
                bool await_ready() noexcept { return false; }
                std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                    auto next = h.promise().continuation;
                    return next ? next : std::noop_coroutine();
                }
                void await_resume() noexcept {}
            };
            return FinalAwaiter{};
        }
        void unhandled_exception() { this->fail(std::current_exception()); }
    };

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    struct Awaiter {
        std::coroutine_handle<promise_type> child;
        bool await_ready() noexcept { return false; }
        template <detail::TaskPromise P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
            auto& promise = child.promise();
            promise.continuation = parent;
            promise.stopToken = parent.promise().stopToken;
            promise.executor = parent.promise().executor;
            return child;
        }
        T await_resume() { return child.promise().take(); }
    };

    Awaiter operator co_await() && noexcept {
        assert(handle_ && "awaiting an empty or already awaited task");
        return Awaiter{handle_};
    }

private:
    explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

// `co_await currentStopToken()` and `co_await currentExecutor()` read the running task's context.
namespace detail {
struct StopTokenAwaiter {
    std::stop_token token;
    bool await_ready() noexcept { return false; }
    template <TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        token = h.promise().stopToken;
        return false;
    }
    std::stop_token await_resume() noexcept { return token; }
};

struct ExecutorAwaiter {
    Executor* executor = nullptr;
    bool await_ready() noexcept { return false; }
    template <TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        executor = h.promise().executor;
        return false;
    }
    Executor& await_resume() noexcept { return *executor; }
};
}  // namespace detail

inline detail::StopTokenAwaiter currentStopToken() { return {}; }
inline detail::ExecutorAwaiter currentExecutor() { return {}; }

// Throws CancellationError when the running task has been asked to stop.
inline Task<> checkCancellation() {
    if ((co_await currentStopToken()).stop_requested()) throw CancellationError();
}

// A one-shot continuation: one task awaits it, anyone completes it once from any thread, and the
// awaiting task resumes on its own executor. Completion before the await is kept. A stop request
// on the awaiting task ends the wait with CancellationError.
template <class T = void>
class Continuation {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        std::mutex mutex;
        bool completed = false;
        std::optional<Value> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;
        Executor* executor = nullptr;

        // Returns false when the continuation was already completed.
        bool complete(std::optional<Value> v, std::exception_ptr e) {
            std::coroutine_handle<> toResume;
            Executor* on = nullptr;
            {
                std::lock_guard lock(mutex);
                if (completed) return false;
                completed = true;
                value = std::move(v);
                error = std::move(e);
                toResume = std::exchange(waiter, {});
                on = executor;
            }
            if (toResume) on->post([toResume] { toResume.resume(); });
            return true;
        }
    };

public:
    Continuation() : state_(std::make_shared<State>()) {}

    template <class U = T>
        requires(!std::is_void_v<U>)
    bool resume(U value) const {
        return state_->complete(std::optional<Value>(std::move(value)), nullptr);
    }
    template <class U = T>
        requires std::is_void_v<U>
    bool resume() const {
        return state_->complete(Value{}, nullptr);
    }
    bool fail(std::exception_ptr error) const { return state_->complete(std::nullopt, std::move(error)); }
    bool isCompleted() const {
        std::lock_guard lock(state_->mutex);
        return state_->completed;
    }

    struct Awaiter {
        std::shared_ptr<State> state;
        std::optional<std::stop_callback<std::function<void()>>> onStop;

        bool await_ready() {
            std::lock_guard lock(state->mutex);
            return state->completed;
        }
        template <detail::TaskPromise P>
        bool await_suspend(std::coroutine_handle<P> h) {
            // Registered first: a stop that arrives inline completes the state before the
            // waiter is published, and the check below then resumes at once.
            onStop.emplace(h.promise().stopToken, std::function<void()>([s = state] {
                               s->complete(std::nullopt, std::make_exception_ptr(CancellationError()));
                           }));
            std::lock_guard lock(state->mutex);
            if (state->completed) return false;
            assert(h.promise().executor && "a continuation needs an executor to resume on");
            state->waiter = h;
            state->executor = h.promise().executor;
            return true;
        }
        T await_resume() {
            onStop.reset();
            std::lock_guard lock(state->mutex);
            if (state->error) std::rethrow_exception(state->error);
            if constexpr (!std::is_void_v<T>) return std::move(*state->value);
        }
    };

    Awaiter operator co_await() const { return Awaiter{state_, std::nullopt}; }

private:
    std::shared_ptr<State> state_;
};

// Suspends the running task for `delay` on its executor's clock. A stop request ends the sleep
// early with CancellationError.
inline Task<> sleepFor(Nanoseconds delay) {
    Executor& executor = co_await currentExecutor();
    Continuation<> wake;
    auto timer = executor.postAfter(delay, [wake] { wake.resume(); });
    try {
        co_await wake;
    } catch (...) {
        timer.cancel();
        throw;
    }
}

namespace detail {

// The outermost coroutine of a spawned task: started by posting it, destroys itself at the end.
struct RootCoroutine {
    struct promise_type : PromiseBase {
        RootCoroutine get_return_object() {
            return RootCoroutine{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

template <class T>
struct SpawnState {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    ResultSlot<T> slot;
    std::stop_source stopSource;
    std::optional<std::stop_callback<std::function<void()>>> parentLink;
};

template <class T>
RootCoroutine runRoot(Task<T> task, std::shared_ptr<SpawnState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            auto value = co_await std::move(task);
            std::lock_guard lock(state->mutex);
            state->slot.return_value(std::move(value));
        }
    } catch (...) {
        std::lock_guard lock(state->mutex);
        state->slot.fail(std::current_exception());
    }
    {
        std::lock_guard lock(state->mutex);
        state->done = true;
    }
    state->finished.notify_all();
}

}  // namespace detail

// A running task started by spawn(): cancel it, ask whether it ended, or wait for its result.
template <class T>
class SpawnedTask {
public:
    explicit SpawnedTask(std::shared_ptr<detail::SpawnState<T>> state) : state_(std::move(state)) {}
    void cancel() const { state_->stopSource.request_stop(); }
    bool isDone() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }
    // Blocks until the task ended; returns its value or rethrows its error. Not for use on the
    // task's own executor.
    T get() const {
        std::unique_lock lock(state_->mutex);
        state_->finished.wait(lock, [&] { return state_->done; });
        return state_->slot.take();
    }

private:
    std::shared_ptr<detail::SpawnState<T>> state_;
};

// Starts `task` on `executor`. A stop request on `parent` cancels it as cancel() does.
template <class T>
SpawnedTask<T> spawn(Executor& executor, Task<T> task, std::stop_token parent = {}) {
    auto state = std::make_shared<detail::SpawnState<T>>();
    if (parent.stop_possible()) {
        state->parentLink.emplace(parent, std::function<void()>([source = state->stopSource]() mutable {
                                      source.request_stop();
                                  }));
    }
    auto root = detail::runRoot<T>(std::move(task), state);
    root.handle.promise().executor = &executor;
    root.handle.promise().stopToken = state->stopSource.get_token();
    executor.post([h = root.handle] { h.resume(); });
    return SpawnedTask<T>(std::move(state));
}

// Starts `task` on `executor` with nobody waiting for it; its result and errors are dropped.
inline void spawnDetached(Executor& executor, Task<> task, std::stop_token stop = {}) {
    auto state = std::make_shared<detail::SpawnState<void>>();
    auto root = detail::runRoot<void>(std::move(task), state);
    root.handle.promise().executor = &executor;
    root.handle.promise().stopToken = stop;
    executor.post([h = root.handle] { h.resume(); });
}

}  // namespace tessaray
