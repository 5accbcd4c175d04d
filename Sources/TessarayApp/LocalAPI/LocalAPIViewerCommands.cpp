/*
 * Turns one viewer's JSON command into input on the connected phone. A command first passes the
 * checks that need no phone, then takes the current control client, the manual-input gate and the
 * touch mode, and is finally dispatched by its action. Touches, keys, taps and swipes go through
 * the viewer input, while home, button and type go through a phone object built for that command.
 * Presses and releases are treated differently throughout: a press may be refused or dropped, but
 * a release is sent with fallback values if need be.
 */
#include "LocalAPIViewerCommands.h"

#include "LocalAPIDoScript.h"
#include "LocalAPIFrameFanout.h"
#include "LocalAPIParameters.h"
#include "Support/Executor.h"
#include "TessarayApp/Workflows/WorkflowPlayer.h"

#include <algorithm>

namespace tessaray::LocalAPIViewerCommands {
namespace {

using LocalAPIParameters::Kinds;

// The fallback covers a field that yields no value; a ParameterError still reaches the caller,
// which decides whether the command is dropped.
double numberOr(const nlohmann::json& command, std::string_view key, double fallback) {
    return LocalAPIParameters::number(command, key, Kinds::strict).value_or(fallback);
}

TouchMap::TouchPoint pointOf(double x, double y, TouchMap::Mode mode) { return TouchMap::touchPoint({x, y}, mode); }

// A release's field as the command gives it, or `fallback` when it cannot be used: a release always
// goes out.
template <class Read, class T>
T readOr(Read read, T fallback) {
    // Only ParameterError is replaced by the fallback; other exceptions pass through.
    try {
        return read();
    } catch (const LocalAPIParameters::ParameterError&) {
        return fallback;
    }
}

std::int64_t integerIn(const nlohmann::json& command, std::string_view key, std::int64_t max) {
    return LocalAPIParameters::integerIn(command, key, Kinds::strict, 0, max, 0);
}

// A release's integer field, 0 when it cannot be used.
std::int64_t releaseInteger(const nlohmann::json& command, std::string_view key, std::int64_t max) {
    return readOr([&] { return integerIn(command, key, max); }, std::int64_t{0});
}

// Presses at the start, moves once per step with a pause after each, then releases at the end. The
// input is held by reference, so the caller must keep it alive until the swipe finishes; run does
// so by awaiting it.
Task<> viewerSwipe(LocalAPIViewerInput& input, SwipePlan plan, std::int64_t ms) {
    input.touch("contact", plan.start.x, plan.start.y);
    const Nanoseconds pause = plan.pause(ms);
    for (std::int64_t step = 1; step <= plan.steps; ++step) {
        const auto point = plan.point(step);
        input.touch("contact", point.x, point.y);
        try {
            co_await sleepFor(pause);
        } catch (const CancellationError&) {
            // The finger does not stay down when the main executor goes away mid-swipe.
            input.touch("release", point.x, point.y);
            // Passed on after the release so that run ends as cancelled too.
            throw;
        }
    }
    input.touch("release", plan.end.x, plan.end.y);
}

}  // namespace

// Linear interpolation, truncated to whole units: from 100 to 40, step 3 of 6 gives 100 + 0.5 ×
// (-60) = 70. The last step has fraction 1 and lands on the end point.
TouchMap::TouchPoint SwipePlan::point(std::int64_t step) const {
    const double fraction = static_cast<double>(step) / static_cast<double>(steps);
    const auto along = [&](std::uint16_t from, std::uint16_t to) {
        return static_cast<std::uint16_t>(static_cast<double>(from) + fraction * (static_cast<double>(to) - from));
    };
    return {along(start.x, end.x), along(start.y, end.y)};
}

// Multiplied before dividing to keep the part below a millisecond: 200 ms over 12 steps is
// 16,666,666 ns each. The steps must not be zero, which swipePlan ensures.
Nanoseconds SwipePlan::pause(std::int64_t ms) const { return Nanoseconds(ms * 1'000'000 / steps); }

// About one step per 16 ms, but at least six, so that a short swipe still moves through points:
// 200 ms gives 12 steps, 50 ms gives 6 rather than 3, and 0 ms gives 6 without a pause.
SwipePlan swipePlan(TouchMap::TouchPoint start, TouchMap::TouchPoint end, std::int64_t ms) {
    return {start, end, std::max<std::int64_t>(6, ms / 16)};
}

// Anything not known to be a release or harmless counts as a press, including an unknown action, a
// touch without a type and a key without "down".
bool presses(const nlohmann::json& command) {
    const std::string action = LocalAPIParameters::string(command, "action").value_or("");
    if (action == "release_touch" || action == "key_reset" || action == "keyframe") return false;
    if (action == "touch") return LocalAPIParameters::string(command, "type").value_or("contact") != "release";
    if (action == "key") return LocalAPIParameters::boolean(command, "down", Kinds::strict).value_or(true);
    return true;
}

// Releases count as well; a tap or a swipe does not, although it touches the screen.
bool movesTheFinger(const nlohmann::json& command) {
    const std::string action = LocalAPIParameters::string(command, "action").value_or("");
    return action == "touch" || action == "release_touch";
}

// The command is taken by value and lives in the coroutine, but the slots and the frames are
// references that must outlive the run.
Task<> run(nlohmann::json command, const LocalAPISlots& slots, LocalAPIViewerInputFactory inputFactory,
           LocalAPIPhoneFactory phoneFactory, LocalAPIFrameFanout& frames) {
    const std::string action = LocalAPIParameters::string(command, "action").value_or("");
    // Answered before the control client is looked up, so it works with no phone connected.
    if (action == "keyframe") {
        frames.requestKeyframe();
        co_return;
    }
    auto control = slots.controlProvider ? slots.controlProvider() : nullptr;
    if (!control) co_return;
    const bool press = presses(command);
    // Releases skip this gate; otherwise a finger or key pressed before an exclusive owner took
    // over would stay down. An empty slot refuses nothing.
    if (press && slots.allowsManualInput && !slots.allowsManualInput()) co_return;
    const TouchMap::Mode mode = slots.touchModeProvider ? slots.touchModeProvider() : TouchMap::Mode::portrait;
    const auto input = inputFactory(control);
    // A press with a field it cannot use is dropped; a release reads such a field as absent.
    const auto numberField = [&](std::string_view key, double fallback) {
        return press ? numberOr(command, key, fallback) : readOr([&] { return numberOr(command, key, fallback); }, fallback);
    };
    const auto integerField = [&](std::string_view key, std::int64_t max) {
        return press ? integerIn(command, key, max) : releaseInteger(command, key, max);
    };
    try {
        if (action == "touch") {
            const auto type = LocalAPIParameters::string(command, "type").value_or("contact");
            const auto point = pointOf(numberField("x", 0.5), numberField("y", 0.5), mode);
            input->touch(type, point.x, point.y);
        } else if (action == "release_touch") {
            const auto point = pointOf(numberField("x", 0.5), numberField("y", 0.5), mode);
            // The fallback is an empty optional, so an unusable time is treated like an absent
            // one, and the current time is used below.
            const auto pressedAt = readOr([&] { return LocalAPIParameters::integer(command, "pressedAt", Kinds::strict); },
                                          std::optional<std::int64_t>());
            // The substitute time comes from the clock of the executor running this coroutine.
            Executor& executor = co_await currentExecutor();
            const std::uint64_t at = pressedAt && *pressedAt >= 0 ? static_cast<std::uint64_t>(*pressedAt)
                                                                  : executor.clock().now();
            input->releaseTouch(point.x, point.y, releaseHoldUs, at);
        } else if (action == "key") {
            // For a key, presses returned exactly the "down" field, true when absent.
            const bool down = press;
            // The limits are the largest values of the 16-bit and 8-bit types cast to below, so
            // the casts lose nothing.
            const auto usage = integerField("usage", 65535);
            const auto mods = integerField("mods", 255);
            input->key(down, static_cast<std::uint16_t>(usage), LocalAPIParameters::string(command, "char").value_or(""),
                       static_cast<std::uint8_t>(mods));
        } else if (action == "key_reset") {
            input->keyboardReset();
        } else if (action == "tap") {
            // A tap is always a press, so its fields are read without the release fallback.
            const auto point = pointOf(numberOr(command, "x", 0.5), numberOr(command, "y", 0.5), mode);
            input->tap(point.x, point.y);
        } else if (action == "swipe") {
            // The start falls back from x0 to x and then to the middle, and the end's x to the
            // start's. With no coordinates the swipe runs straight up, from (0.5, 0.8) to (0.5,
            // 0.2). The inner lookup runs even when x0 is present, so an unusable x drops the
            // command.
            const double x0 = LocalAPIParameters::number(command, "x0", Kinds::strict).value_or(numberOr(command, "x", 0.5));
            const double y0 = LocalAPIParameters::number(command, "y0", Kinds::strict).value_or(numberOr(command, "y", 0.8));
            const double x1 = numberOr(command, "x1", x0);
            const double y1 = numberOr(command, "y1", 0.2);
            // Nobody can stop a viewer's swipe, so it is held to the step executor's longest.
            const auto ms =
                LocalAPIParameters::integerIn(command, "ms", Kinds::strict, 0, WorkflowPlayer::maxSwipeMilliseconds, 200);
            co_await viewerSwipe(*input, swipePlan(pointOf(x0, y0, mode), pointOf(x1, y1, mode), ms), ms);
        } else if (action == "home" || action == "button" || action == "type") {
            const auto phone = phoneFactory(control, mode);
            if (action == "home") {
                co_await phone->goHome();
            } else if (action == "button") {
                co_await phone->button(LocalAPIParameters::button(command, "name", "home"));
            } else {
                std::string text = LocalAPIParameters::string(command, "text").value_or("");
                // Too long to type: dropped, as every command that cannot run is.
                if (!LocalAPIDoScript::typeRefusal(text)) co_await phone->type(std::move(text), true);
            }
        }
    } catch (const CancellationError&) {
        // Caught ahead of the general handler so that cancellation reaches the awaiting caller
        // instead of passing for a dropped command.
        throw;
    } catch (const std::exception&) {
        // A value out of range, or a failed step: the command is dropped, as every failure of a
        // viewer's command is.
    }
}

}  // namespace tessaray::LocalAPIViewerCommands
