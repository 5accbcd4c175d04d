#pragma once

#include "Support/Executor.h"
#include "Support/Task.h"

#include <exception>
#include <functional>
#include <optional>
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

}  // namespace tessaray
