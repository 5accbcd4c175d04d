#pragma once

#include "Support/Executor.h"
#include "Support/Task.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace tessaray {

// Runs `work` on `workers` and awaits its result without giving it up on a stop request: the
// frame it reads stays in use until it returns, and it returns soon.
template <class Work>
Task<std::invoke_result_t<Work>> onWorkers(Executor& workers, Work work) {
    using Result = std::invoke_result_t<Work>;
    Continuation<Result> done;
    done.onCancel([] {});
    workers.post([done, work = std::move(work)]() mutable {
        try {
            done.resume(work());
        } catch (...) {
            done.fail(std::current_exception());
        }
    });
    co_return co_await done;
}

// Runs `work(stop)` on `workers` for a caller that may give it up: a stop request ends the await
// at once with CancellationError and asks the work, through `stop`, to end early. The work then
// runs on to its end on the worker, which owns it (its pool joins it when it goes), holding only
// what it captured (a frame, never its caller), and its result is dropped.
template <class Work>
Task<std::invoke_result_t<Work, std::stop_token>> abandonableOnWorkers(Executor& workers, Work work) {
    using Result = std::invoke_result_t<Work, std::stop_token>;
    Continuation<Result> done;
    auto stop = std::make_shared<std::stop_source>();
    // The hook holds the continuation until it completes, which drops the hook.
    done.onCancel([done, stop] {
        stop->request_stop();
        done.fail(std::make_exception_ptr(CancellationError()));
    });
    workers.post([done, stop, work = std::move(work)]() mutable {
        try {
            done.resume(work(stop->get_token()));
        } catch (...) {
            done.fail(std::current_exception());
        }
    });
    co_return co_await done;
}

// abandonableOnWorkers() with a bound: once `limit` has passed on `timers`'s clock, counted from
// the call (a wait for the work's own locks included), the await ends with `fallback` and the
// work is asked to stop, running on to its end as a given-up work does.
template <class Work>
Task<std::invoke_result_t<Work, std::stop_token>> boundedOnWorkers(Executor& workers, Executor& timers, Nanoseconds limit,
                                                                   Work work, std::invoke_result_t<Work, std::stop_token> fallback) {
    using Result = std::invoke_result_t<Work, std::stop_token>;
    Continuation<Result> done;
    auto stop = std::make_shared<std::stop_source>();
    done.onCancel([done, stop] {
        stop->request_stop();
        done.fail(std::make_exception_ptr(CancellationError()));
    });
    struct Deadline {
        Cancellable handle;
        ~Deadline() { handle.cancel(); }
    } deadline{timers.postAfter(limit, [done, stop, fallback = std::move(fallback)]() mutable {
        if (done.resume(std::move(fallback))) stop->request_stop();
    })};
    workers.post([done, stop, work = std::move(work)]() mutable {
        try {
            done.resume(work(stop->get_token()));
        } catch (...) {
            done.fail(std::current_exception());
        }
    });
    co_return co_await done;
}

}  // namespace tessaray
