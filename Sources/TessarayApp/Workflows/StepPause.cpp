/*
 * Turns the executor's sleep into pauses whose reaction to a stop can be chosen. interruptible()
 * catches the CancellationError and returns it as a bool, and the functions built on it throw a
 * new one only when the script is cancellable. Each wait is bounded by maxPauseMilliseconds.
 */
#include "StepPause.h"

#include <algorithm>

namespace tessaray::StepPause {

Task<bool> stopRequested() { co_return (co_await currentStopToken()).stop_requested(); }

Task<bool> cancelled(bool cancellable) {
    if (!cancellable) co_return false;
    const bool stopped = co_await stopRequested();
    co_return stopped;
}

Task<> check(bool cancellable) {
    const bool stop = co_await cancelled(cancellable);
    if (stop) throw CancellationError();
}

Task<bool> interruptible(Nanoseconds delay) {
    const Nanoseconds bounded = std::clamp<Nanoseconds>(delay, Nanoseconds::zero(),
                                                        std::chrono::milliseconds(maxPauseMilliseconds));
    try {
        co_await sleepFor(bounded);
    } catch (const CancellationError&) {
        co_return true;
    }
    co_return false;
}

Task<bool> cutShort(Nanoseconds delay, bool cancellable) {
    const bool cut = co_await interruptible(delay);
    co_return cut && cancellable;
}

Task<> pause(std::int64_t ms, bool cancellable) {
    // Bounded while still in milliseconds: a value such as 10^13 would overflow a 64-bit count
    // once converted to nanoseconds.
    const std::int64_t bounded = std::clamp<std::int64_t>(ms, 0, maxPauseMilliseconds);
    const bool cut = co_await interruptible(std::chrono::milliseconds(bounded));
    if (cut && cancellable) throw CancellationError();
}

Task<> until(std::uint64_t deadlineNs, bool cancellable) {
    Executor& executor = co_await currentExecutor();
    const std::uint64_t now = executor.clock().now();
    const std::uint64_t bound = std::chrono::nanoseconds(std::chrono::milliseconds(maxPauseMilliseconds)).count();
    // The comparison comes first because the unsigned difference would wrap to a huge wait for a
    // deadline already passed. The bound also keeps the value within the signed type it is cast
    // to.
    const std::uint64_t left = deadlineNs > now ? std::min(deadlineNs - now, bound) : 0;
    const bool cut = co_await interruptible(Nanoseconds(static_cast<Nanoseconds::rep>(left)));
    if (cut && cancellable) throw CancellationError();
}

Task<> checkThenPause(std::int64_t ms, bool cancellable) {
    co_await check(cancellable);
    co_await pause(ms, cancellable);
}

Task<> untilInputSent(WorkflowControl& control, bool cancellable) {
    Executor& executor = co_await currentExecutor();
    const Continuation<> sent;
    // This may call back inline, before the await below, so the continuation has to exist first.
    // Each callback holds its own copy, as the one that loses the race may fire late.
    control.afterInputSent([sent] { sent.resume(); });
    const Cancellable limit =
        executor.postAfter(std::chrono::milliseconds(maxPauseMilliseconds), [sent] { sent.resume(); });
    bool cut = false;
    try {
        co_await sent;
    } catch (const CancellationError&) {
        cut = true;
    }
    // Reached after a stop as well as after a normal wake, so the timer does not stay queued for
    // the rest of its 60 seconds.
    limit.cancel();
    if (cut && cancellable) throw CancellationError();
}

}  // namespace tessaray::StepPause
