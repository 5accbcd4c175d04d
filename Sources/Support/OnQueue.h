#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "Support/Executor.h"
#include "Support/Task.h"

namespace tessaray {

// An object that keeps its state on a serial queue of its own (an actor) runs each public call
// there and gives the result, or the error, back on the caller's executor.

// Runs the plain function `work` on `queue`.
template <class Work>
Task<std::invoke_result_t<Work>> callOnQueue(Executor& queue, Work work) {
    using Result = std::invoke_result_t<Work>;
    Executor& caller = co_await currentExecutor();
    co_await resumeOn(queue);
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
    try {
        if constexpr (std::is_void_v<Result>) {
            work();
            result = true;
        } else {
            result = work();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await resumeOn(caller);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*result);
}

// Runs the task `body` on `queue`; it may suspend, and it resumes there.
template <class T>
Task<T> awaitOnQueue(Executor& queue, Task<T> body) {
    Executor& caller = co_await currentExecutor();
    co_await resumeOn(queue);
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            result = true;
        } else {
            result = co_await std::move(body);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await resumeOn(caller);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace tessaray
