#pragma once

#include "ControlKit/InputDeliveryError.h"
#include "LocalAPIPhone.h"
#include "LocalAPIReply.h"
#include "TessarayApp/Workflows/StepPause.h"
#include "TessarayApp/Workflows/WorkflowPlayer.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <stop_token>

namespace tessaray {

// A `do` script: a list of phone steps run one after another, answered once, after the last step
// or at the first step that cannot start.
namespace LocalAPIDoScript {

// The longest pause and swipe a request may ask for: the step executor's own caps. Longer ones
// are refused rather than cut short behind the caller's back.
inline constexpr std::uint64_t maxWaitMs = static_cast<std::uint64_t>(StepPause::maxPauseMilliseconds);
inline constexpr std::int64_t maxSwipeMs = WorkflowPlayer::maxSwipeMilliseconds;
// A script holds the phone for one caller: longer ones are refused before anything is sent, and
// one whose steps take longer than the limit on the phone ends at the step that would start late.
inline constexpr std::size_t maxSteps = 1000;
inline constexpr std::uint64_t maxScriptMs = 10 * 60 * 1000;
// The longest text one request may type, in user-perceived characters: the agent's own bound.
// Typing runs at about ten characters a second, so this holds the phone for about a minute.
inline constexpr std::size_t maxTypeCharacters = 512;

// The longest app name one request may open by typing it into the search: longer than any app's
// name, and typed in about ten seconds.
inline constexpr std::size_t maxAppNameCharacters = 100;

// Why `text` may not be typed ("text exceeds 512 characters", "text contains a NUL character"), or
// none.
std::optional<std::string> typeRefusal(const std::string& text);
// Why the app `name` may not be opened by name ("app exceeds 100 characters", "app contains a NUL
// character"), or none.
std::optional<std::string> appRefusal(const std::string& name);

// "ms" truncated, else "seconds" × 1000 truncated, else 500; never negative. Values too large for
// 64 bits saturate, so callers can refuse them.
std::uint64_t waitMs(const nlohmann::json& object, bool strictKinds);

// Runs `action` as a task of its own under the hang-up's stop, so that a caller who went away
// ends it (what it observes of a stop is its own business), and then throws CancellationError so
// that nothing after it runs.
Task<> underHangUp(Task<> action, std::stop_token hangUp);
// A pause of `ms` that ends at once when `hangUp` is stopped, under underHangUp().
Task<> pause(LocalAPIPhone& phone, std::uint64_t ms, std::stop_token hangUp);
// Typing that stops between characters when `hangUp` is stopped, under underHangUp().
Task<> type(LocalAPIPhone& phone, std::string text, bool resetBefore, std::stop_token hangUp);
// Opening an app by name that ends at its next pause, step or character when `hangUp` is stopped,
// under underHangUp().
Task<> openApp(LocalAPIPhone& phone, std::string name, std::stop_token hangUp);
// A swipe that lifts its finger where it is when `hangUp` is stopped, under underHangUp().
Task<> swipe(LocalAPIPhone& phone, double x, double y, double x1, double y1, std::int64_t ms,
             std::stop_token hangUp);

// Runs the script in the body: its "steps" when it is an object, or the body itself when it is an
// array. A stop of `hangUp` ends it before its next step, with CancellationError.
Task<LocalAPIReply> runDo(const nlohmann::json& body, LocalAPIPhone& phone, std::stop_token hangUp);

// Awaits an executor call: the failure of its input that did not reach the phone (with how many
// characters did, for typing), or none once it did. Cancellation goes on; any other failure is dropped, as the executor reports none.
Task<std::optional<InputDeliveryError>> deliveryFailure(Task<> action);

}  // namespace LocalAPIDoScript
}  // namespace tessaray
