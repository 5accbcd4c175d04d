#pragma once

#include "LocalAPIPhone.h"
#include "LocalAPIReply.h"
#include "TessarayApp/Workflows/StepPause.h"
#include "TessarayApp/Workflows/WorkflowPlayer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

namespace tessaray {

// A `do` script: a list of phone steps run one after another, answered once, after the last step
// or at the first step that cannot start.
namespace LocalAPIDoScript {

// The longest pause and swipe a request may ask for: the step executor's own caps. Longer ones
// are refused rather than cut short behind the caller's back.
inline constexpr std::uint64_t maxWaitMs = static_cast<std::uint64_t>(StepPause::maxPauseMilliseconds);
inline constexpr std::int64_t maxSwipeMs = WorkflowPlayer::maxSwipeMilliseconds;

// "ms" (integer, else any number truncated), else "seconds" × 1000 truncated, else 500; never
// negative. Values too large for 64 bits saturate, so callers can refuse them.
std::uint64_t waitMs(const nlohmann::json& object, bool strictKinds);

// Runs the script in `json` ("steps") or, failing that, in the raw body (a top-level array).
Task<LocalAPIReply> runDo(const nlohmann::json& json, std::string_view body, LocalAPIPhone& phone);

// Awaits an executor call, dropping any failure but cancellation: a gesture that went wrong still
// counts as done, as the phone gives no answer either way.
Task<> ignoringFailure(Task<> action);

}  // namespace LocalAPIDoScript
}  // namespace tessaray
