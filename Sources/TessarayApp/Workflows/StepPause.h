#pragma once

#include "Support/Task.h"
#include "WorkflowControl.h"

#include <cstdint>

namespace tessaray {

// The pauses and checks of timed input scripts. A pause suspends the running task on its
// executor's clock; a stop request ends it at once. In a cancellable script the cut-short pause
// and a check in a stopped task throw CancellationError; otherwise the script goes on with its
// next input, so a stopped non-cancellable script still sends everything, without the pauses.
namespace StepPause {

// No single pause lasts longer, whoever asks: a pause that nobody can cancel must not hold the
// phone (and the device gate) until the application exits.
inline constexpr std::int64_t maxPauseMilliseconds = 60'000;

// (GCC 12 loses a co_await that stands in an operand of && or ||: every await here and in the
// scripts stands in a statement of its own.)

// True when the running task has been asked to stop.
Task<bool> stopRequested();
// True when `cancellable` and the running task has been asked to stop.
Task<bool> cancelled(bool cancellable);
// Throws CancellationError when `cancellable` and the task has been asked to stop.
Task<> check(bool cancellable);
// Pauses `delay` (clamped into 0 .. maxPauseMilliseconds); true when a stop cut it short.
Task<bool> interruptible(Nanoseconds delay);
// An interruptible pause of `delay`; true when a stop cut it short and `cancellable`.
Task<bool> cutShort(Nanoseconds delay, bool cancellable);
// An interruptible pause of `ms` milliseconds that throws when cut short and `cancellable`.
Task<> pause(std::int64_t ms, bool cancellable);
// An interruptible pause until `deadlineNs` on the running executor's clock (none when it has
// passed) that throws when cut short and `cancellable`.
Task<> until(std::uint64_t deadlineNs, bool cancellable);
// check(), then pause().
Task<> checkThenPause(std::int64_t ms, bool cancellable);
// Waits, as long as a pause may last at most, until the input given to `control` so far has
// left for the phone: a script's next input must not queue behind the last one's and leave with
// it at once. Throws CancellationError when a stop cuts it short and `cancellable`.
Task<> untilInputSent(WorkflowControl& control, bool cancellable);

}  // namespace StepPause
}  // namespace tessaray
