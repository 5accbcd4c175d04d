#pragma once

// C++20 coroutine tasks: lazy, carrying a stop token and the executor they run on.
//
//   Task<int> answer() { co_await sleepFor(10ms); co_return 42; }
//   auto handle = spawn(queue, answer());     // starts on `queue`
//   handle.cancel();                          // the sleep throws CancellationError
//   int value = co_await handle;              // from another task, without blocking a thread
//   co_await resumeOn(MainExecutor::get());   // the task goes on on the main thread
//   co_await withTimeout(answer(), 2s);       // TimeoutError after 2 s, the inner task stopped
//
// A task awaited by another inherits the awaiting task's stop token and executor. Every
// suspension point here resumes on that executor, whichever thread completes it. The executor must
// outlive the task. One that shuts down first ends the task instead: work it drops (the start, a
// resumption, a sleep's timer) destroys the task's frames and the task ends with CancellationError.

#include "Executor.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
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

// A task awaited through withTimeout() did not end in time.
class TimeoutError : public std::exception {
public:
    const char* what() const noexcept override { return "timed out"; }
};

namespace detail {

struct RootPromise;

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::stop_token stopToken;
    // The spawned coroutine at the bottom of this chain of awaits; it holds the chain's executor.
    RootPromise* root = nullptr;
    Executor& executor() const;
};

// Posts the resumption of `waiter`, a coroutine of the chain spawned as `root`, to `executor`.
inline void postResumption(Executor& executor, std::coroutine_handle<> waiter, RootPromise* root);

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
    // For results that several readers see: a copy for each when T can be copied; a value that
    // can only be moved goes to the first reader.
    T read() {
        if constexpr (std::is_copy_constructible_v<T>) {
            if (auto* error = std::get_if<2>(&result)) std::rethrow_exception(*error);
            return std::get<1>(result);
        } else {
            return take();
        }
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
    void read() { take(); }
    void fail(std::exception_ptr e) { error = std::move(e); }
};

}  // namespace detail

template <class T = void>
class Task;

template <class T>
Task<T> withTimeout(Task<T> task, Nanoseconds limit);

template <class T>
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
        // The stop token the child runs under instead of the awaiting task's, if any.
        std::optional<std::stop_token> stopToken;
        bool await_ready() noexcept { return false; }
        template <detail::TaskPromise P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
            auto& promise = child.promise();
            promise.continuation = parent;
            promise.stopToken = stopToken ? *stopToken : parent.promise().stopToken;
            promise.root = parent.promise().root;
            return child;
        }
        T await_resume() { return child.promise().take(); }
    };

    Awaiter operator co_await() && noexcept {
        assert(handle_ && "awaiting an empty or already awaited task");
        return Awaiter{handle_, std::nullopt};
    }

private:
    template <class U>
    friend Task<U> withTimeout(Task<U> task, Nanoseconds limit);

    Awaiter awaitUnder(std::stop_token token) && noexcept {
        assert(handle_ && "awaiting an empty or already awaited task");
        return Awaiter{handle_, std::move(token)};
    }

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
        executor = &h.promise().executor();
        return false;
    }
    Executor& await_resume() noexcept { return *executor; }
};
}  // namespace detail

inline detail::StopTokenAwaiter currentStopToken() { return {}; }
inline detail::ExecutorAwaiter currentExecutor() { return {}; }

// Throws CancellationError when the running task has been asked to stop.
inline Task<> checkCancellation() {
    // The token is read in a statement of its own: GCC 12 loses the task (it never resumes its
    // awaiter) when the co_await sits in the condition.
    const std::stop_token token = co_await currentStopToken();
    if (token.stop_requested()) throw CancellationError();
}

// A one-shot continuation: one task awaits it, anyone completes it once from any thread, and the
// awaiting task resumes on its own executor. Completion before the await is kept. A stop request
// on the awaiting task ends the wait with CancellationError, unless onCancel() says otherwise.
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
        detail::RootPromise* root = nullptr;
        std::function<void()> cancelHook;

        // Returns false when the continuation was already completed.
        bool complete(std::optional<Value> v, std::exception_ptr e) {
            std::function<void()> hook;
            std::coroutine_handle<> toResume;
            Executor* on = nullptr;
            detail::RootPromise* chain = nullptr;
            {
                std::lock_guard lock(mutex);
                if (completed) return false;
                completed = true;
                value = std::move(v);
                error = std::move(e);
                // Released outside the lock: it may own the operation, and the operation us.
                hook = std::move(cancelHook);
                toResume = std::exchange(waiter, {});
                on = executor;
                chain = root;
            }
            if (toResume) detail::postResumption(*on, toResume, chain);
            return true;
        }

        // The awaiting task was asked to stop.
        void cancel() {
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex);
                if (completed) return;
                hook = std::move(cancelHook);
            }
            if (hook)
                hook();
            else
                complete(std::nullopt, std::make_exception_ptr(CancellationError()));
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

    // For an operation that must finish before the awaiting task may go on, because it still uses
    // what the task owns (an asio read into the task's buffer, a curl transfer). A stop request on
    // the awaiting task then runs `abort` once instead of ending the wait: on the thread that asked
    // for the stop, or at the await when the stop came first. The wait goes on until the operation
    // completes the continuation, typically with fail(CancellationError) from its aborted
    // completion. `abort` must be quick and must not wait for the task; it may run just as the
    // operation completes by itself. Set it before awaiting; completion drops it.
    void onCancel(std::function<void()> abort) const {
        std::lock_guard lock(state_->mutex);
        if (!state_->completed) std::swap(state_->cancelHook, abort);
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
                               // A local owner: completing can end the chain, and this callback
                               // with it, while cancel() still runs.
                               const auto keep = s;
                               keep->cancel();
                           }));
            std::lock_guard lock(state->mutex);
            if (state->completed) return false;
            assert(h.promise().root && "a continuation needs an executor to resume on");
            state->waiter = h;
            state->executor = &h.promise().executor();
            state->root = h.promise().root;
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

namespace detail {
// The timer of one sleep. Dropped without firing (its executor shut down), it ends the sleep with
// CancellationError rather than leaving the task asleep for ever.
struct SleepTimer {
    Continuation<> wake;
    SleepTimer() = default;
    SleepTimer(const SleepTimer&) = delete;
    SleepTimer& operator=(const SleepTimer&) = delete;
    ~SleepTimer() {
        if (!wake.isCompleted()) wake.fail(std::make_exception_ptr(CancellationError()));
    }
};
}  // namespace detail

// Suspends the running task for `delay` on its executor's clock. A stop request ends the sleep
// early with CancellationError, and so does an executor that has shut down. An ended sleep takes
// its timer out of the executor.
inline Task<> sleepFor(Nanoseconds delay) {
    Executor& executor = co_await currentExecutor();
    auto sleeper = std::make_shared<detail::SleepTimer>();
    Continuation<> wake = sleeper->wake;
    auto timer = executor.postAfter(delay, [sleeper] { sleeper->wake.resume(); });
    sleeper.reset();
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
    using promise_type = RootPromise;
    std::coroutine_handle<RootPromise> handle;
};

struct RootPromise : PromiseBase {
    // Where the chain runs; resumeOn() moves it.
    Executor* runsOn = nullptr;
    // Run after the chain was destroyed unfinished, because its executor dropped its next step.
    std::function<void()> abandoned;

    RootCoroutine get_return_object() { return RootCoroutine{std::coroutine_handle<RootPromise>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
};

inline Executor& PromiseBase::executor() const { return *root->runsOn; }

// One posted resumption. Work that an executor drops unrun is destroyed, and then nothing can ever
// resume the chain, so its destruction ends the chain: every frame goes, and the spawned task's
// waiters are told.
class PendingResumption {
public:
    PendingResumption(std::coroutine_handle<> waiter, RootPromise* root) : waiter_(waiter), root_(root) {}
    PendingResumption(const PendingResumption&) = delete;
    PendingResumption& operator=(const PendingResumption&) = delete;
    ~PendingResumption() {
        if (!waiter_) return;
        auto abandoned = std::move(root_->abandoned);
        std::coroutine_handle<RootPromise>::from_promise(*root_).destroy();
        if (abandoned) abandoned();
    }
    void run() { std::exchange(waiter_, {}).resume(); }

private:
    std::coroutine_handle<> waiter_;
    RootPromise* root_;
};

inline void postResumption(Executor& executor, std::coroutine_handle<> waiter, RootPromise* root) {
    assert(root && "a task runs only inside a spawned chain");
    auto pending = std::make_shared<PendingResumption>(waiter, root);
    executor.post([pending] { pending->run(); });
}

struct ResumeOnAwaiter {
    Executor& target;
    bool await_ready() noexcept { return false; }
    template <TaskPromise P>
    void await_suspend(std::coroutine_handle<P> h) {
        RootPromise* root = h.promise().root;
        root->runsOn = &target;
        // From here on another thread may resume the task, or a refusing executor destroy it:
        // nothing of this awaiter is touched after the post.
        postResumption(target, h, root);
    }
    void await_resume() noexcept {}
};

}  // namespace detail

// Moves the running task to `executor`: it goes on there, and so does every later step of it and
// of the tasks awaiting it, until the next resumeOn(). Always through a post, so work already
// queued there runs first. An executor that has shut down ends the task with CancellationError.
inline detail::ResumeOnAwaiter resumeOn(Executor& executor) { return {executor}; }

namespace detail {

inline bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

template <class T>
struct SpawnState {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    ResultSlot<T> slot;
    std::stop_source stopSource;
    std::optional<std::stop_callback<std::function<void()>>> parentLink;
    // Tasks awaiting this one, by the order they came in.
    std::map<std::uint64_t, Continuation<>> waiters;
    std::uint64_t nextWaiter = 0;
    // Told of a failure other than cancellation; set for detached tasks, which nobody awaits.
    std::function<void(std::exception_ptr)> onFailure;

    // Ends the task for its waiters, with `error` or with the value already in `slot`.
    void finish(std::exception_ptr error) {
        std::map<std::uint64_t, Continuation<>> toResume;
        {
            std::lock_guard lock(mutex);
            if (error) slot.fail(error);
            done = true;
            std::swap(toResume, waiters);
        }
        finished.notify_all();
        for (auto& [id, waiter] : toResume) waiter.resume();
        if (error && onFailure && !isCancellation(error)) onFailure(std::move(error));
    }

    // Resumes `waiter` when the task has ended, at once if it has. A stop on the awaiting task
    // takes the waiter off the list there and then, so a wait given up costs nothing.
    static void addWaiter(const std::shared_ptr<SpawnState>& state, const Continuation<>& waiter) {
        std::uint64_t id = 0;
        bool ended = false;
        {
            std::lock_guard lock(state->mutex);
            ended = state->done;
            if (!ended) {
                id = state->nextWaiter++;
                state->waiters.emplace(id, waiter);
            }
        }
        if (ended) {
            waiter.resume();
            return;
        }
        // Holds the continuation only until it completes, which drops this hook.
        waiter.onCancel([weakState = std::weak_ptr<SpawnState>(state), id, waiter] {
            if (const auto alive = weakState.lock()) {
                std::lock_guard lock(alive->mutex);
                alive->waiters.erase(id);
            }
            waiter.fail(std::make_exception_ptr(CancellationError()));
        });
    }
};

template <class T>
struct SpawnedTaskAwaiter {
    std::shared_ptr<SpawnState<T>> state;
    Continuation<>::Awaiter wait;
    bool await_ready() { return wait.await_ready(); }
    template <TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> h) {
        return wait.await_suspend(h);
    }
    T await_resume() {
        wait.await_resume();
        std::lock_guard lock(state->mutex);
        return state->slot.read();
    }
};

template <class T>
RootCoroutine runRoot(Task<T> task, std::shared_ptr<SpawnState<T>> state) {
    std::exception_ptr error;
    {
        // Destroyed before the waiters learn of the end, so that the frames and the arguments
        // they hold are gone by the time get() returns.
        Task<T> awaited = std::move(task);
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(awaited);
            } else {
                auto value = co_await std::move(awaited);
                std::lock_guard lock(state->mutex);
                state->slot.return_value(std::move(value));
            }
        } catch (...) {
            error = std::current_exception();
        }
    }
    state->finish(std::move(error));
}

inline void startRoot(Executor& executor, RootCoroutine root, std::stop_token stop, std::function<void()> abandoned) {
    auto& promise = root.handle.promise();
    promise.runsOn = &executor;
    promise.stopToken = std::move(stop);
    promise.root = &promise;
    promise.abandoned = std::move(abandoned);
    postResumption(executor, root.handle, &promise);
}

}  // namespace detail

// A running task started by spawn(): cancel it, ask whether it ended, or wait for its result.
// Copies share the task. A result that can be copied is seen by every reader (get() and each
// co_await); one that can only be moved goes to the first reader.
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
    // task's own executor (it would wait for ever); a task awaits it with co_await instead.
    T get() const {
        std::unique_lock lock(state_->mutex);
        state_->finished.wait(lock, [&] { return state_->done; });
        return state_->slot.read();
    }
    // `co_await spawned` from another task: waits without blocking a thread and resumes on the
    // awaiting task's executor with the value or the error. A stop on the awaiting task ends only
    // its wait (CancellationError); the spawned task runs on, since others may await it too.
    detail::SpawnedTaskAwaiter<T> operator co_await() const {
        Continuation<> ended;
        detail::SpawnState<T>::addWaiter(state_, ended);
        return detail::SpawnedTaskAwaiter<T>{state_, ended.operator co_await()};
    }

private:
    std::shared_ptr<detail::SpawnState<T>> state_;
};

// Starts `task` on `executor`. A stop request on `parent` cancels it as cancel() does.
template <class T>
SpawnedTask<T> spawn(Executor& executor, Task<T> task, std::stop_token parent = {}) {
    auto state = std::make_shared<detail::SpawnState<T>>();
    if (parent.stop_possible()) {
        state->parentLink.emplace(parent, std::function<void()>([source = state->stopSource] {
                                      // A local owner: the stop can end the task and free this
                                      // callback while request_stop() still runs.
                                      auto keep = source;
                                      keep.request_stop();
                                  }));
    }
    auto stop = state->stopSource.get_token();
    detail::startRoot(executor, detail::runRoot<T>(std::move(task), state), std::move(stop),
                      [state] { state->finish(std::make_exception_ptr(CancellationError())); });
    return SpawnedTask<T>(std::move(state));
}

// Writes "Task: detached task failed: <what>" to standard error.
void reportDetachedFailure(std::exception_ptr error);

// Starts `task` on `executor` with nobody waiting for it. A failure other than cancellation goes
// to `onFailure`, on the thread where the task ended; by default one line on standard error, and
// an empty function drops it. `onFailure` must not throw.
inline void spawnDetached(Executor& executor, Task<> task, std::stop_token stop = {},
                          std::function<void(std::exception_ptr)> onFailure = reportDetachedFailure) {
    auto state = std::make_shared<detail::SpawnState<void>>();
    state->onFailure = std::move(onFailure);
    detail::startRoot(executor, detail::runRoot<void>(std::move(task), std::move(state)), std::move(stop), nullptr);
}

// Awaits `task`, stopping it when `limit` has passed on the executor's clock, and then throws
// TimeoutError once it has ended (an error it ended with after the time-out gives way to
// TimeoutError; a value it still returned is kept). A stop of the awaiting task stops `task` too,
// and the awaiting task's CancellationError wins over the time-out. The wait ends as soon as
// `task` honours its stop, which every wait of this runtime does at once.
template <class T>
Task<T> withTimeout(Task<T> task, Nanoseconds limit) {
    struct Race {
        std::stop_source stop;
        std::atomic<bool> expired{false};
    };
    const auto race = std::make_shared<Race>();
    const std::stop_token outer = co_await currentStopToken();
    const std::stop_callback forwardStop(outer, [race] { race->stop.request_stop(); });
    Executor& executor = co_await currentExecutor();
    // The timer may fire on another thread of a pool while the task runs; it shares only `race`.
    const Cancellable timer = executor.postAfter(limit, [race] {
        race->expired.store(true);
        race->stop.request_stop();
    });
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task).awaitUnder(race->stop.get_token());
            timer.cancel();
            co_return;
        } else {
            auto value = co_await std::move(task).awaitUnder(race->stop.get_token());
            timer.cancel();
            co_return value;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    timer.cancel();
    if (race->expired.load() && !outer.stop_requested()) throw TimeoutError();
    std::rethrow_exception(failure);
}

namespace detail {
template <class T>
Task<T> awaitSpawned(SpawnedTask<T> spawned) {
    co_return co_await spawned;
}
}  // namespace detail

// Awaits a spawned task for at most `limit`: the time-out ends only this wait, never the task.
template <class T>
Task<T> withTimeout(SpawnedTask<T> spawned, Nanoseconds limit) {
    return withTimeout(detail::awaitSpawned(std::move(spawned)), limit);
}

}  // namespace tessaray
