/*
 * Turns a JSON script of phone input steps into calls on a LocalAPIPhone and answers with one
 * reply. runDo works in two passes: planStep reads each step into a PlannedStep holding a
 * ready-made call, then the calls run one after another, their labels gathering in `done`. Wait,
 * open, swipe and type go through underHangUp, so a stop request reaches them while they run; the
 * other operations get no token, and for them runDo notices a hang-up between steps. A refusal, a
 * failed delivery or an overrun ends the script with the failing step's index and the labels done
 * before it.
 */
#include "LocalAPIDoScript.h"

#include "ControlKit/InputDeliveryError.h"

#include "LocalAPIParameters.h"
#include "Platform/Text/GraphemeClusters.h"
#include "Support/TextTrim.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tessaray::LocalAPIDoScript {
namespace {

using LocalAPIParameters::Kinds;
constexpr auto strict = Kinds::strict;

// The negated comparison sends NaN to 0 along with zero and negatives. The upper bound is 2^64:
// casting a double that large to uint64_t is undefined, so it saturates instead. 1.9 gives 1, -5
// gives 0.
std::uint64_t nonNegativeMs(double ms) {
    if (!(ms > 0)) return 0;
    if (ms >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::trunc(ms));
}

// An empty array passes, so an empty script is answered with ok and a count of 0.
bool isObjectArray(const nlohmann::json& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value)
        if (!element.is_object()) return false;
    return true;
}

// Takes either an object with a "steps" array or the bare array itself. One element that is not an
// object rejects the whole script. The pointer returned points into `body` and lives no longer
// than it.
const nlohmann::json* scriptSteps(const nlohmann::json& body) {
    if (body.is_object()) {
        const auto steps = body.find("steps");
        return steps != body.end() && isObjectArray(*steps) ? &*steps : nullptr;
    }
    return isObjectArray(body) ? &body : nullptr;
}

// "kind" is asked only when "op" yields no string. The result is trimmed and lowercased, so " Tap
// " matches "tap"; an empty result is what planStep refuses as a missing op.
std::string operationName(const nlohmann::json& step) {
    auto name = LocalAPIParameters::string(step, "op");
    if (!name) name = LocalAPIParameters::string(step, "kind");
    return name ? asciiLowercased(trimWhitespaceAndNewlines(*name)) : std::string();
}

// `at` counts from 0, and `done` holds the labels of the steps before it. The default 400 serves
// refusals and overruns; a failed delivery passes 503.
LocalAPIReply stepFailure(const std::string& error, std::size_t at, const nlohmann::json& done, int status = 400) {
    return {status, {{"ok", false}, {"error", error}, {"at", at}, {"done", done}}};
}

// One step read and checked: the executor call to make, its label and the time it asks for, or
// why it cannot start.
struct PlannedStep {
    // When set, `action` is empty and must not be called; runDo tests this first.
    std::optional<std::string> error;
    std::string label;
    // Counts towards the script's total before anything runs. Wait and swipe set it; the rest
    // leave it 0, and their time shows only on the clock while running.
    std::uint64_t ms = 0;
    std::function<Task<>()> action;
};

PlannedStep refused(std::string error) { return {std::move(error), {}, 0, {}}; }
PlannedStep planned(std::string label, std::function<Task<>()> action, std::uint64_t ms = 0) {
    return {std::nullopt, std::move(label), ms, std::move(action)};
}

// Expects `op` as operationName returns it. The closures copy the values read, the token and a
// pointer to the phone, never a reference to `step`; the phone must therefore outlive the plan. A
// ParameterError thrown while reading is left to planStep.
PlannedStep planOperation(const std::string& op, const nlohmann::json& step, LocalAPIPhone& phone,
                          const std::stop_token& hangUp) {
    LocalAPIPhone* const p = &phone;
    if (op == "home") return planned("home", [p] { return p->goHome(); });
    if (op == "wait") {
        const std::uint64_t ms = waitMs(step, true);
        // Checked here so that each term of runDo's sum is bounded: a huge number, saturated by
        // nonNegativeMs, is refused before it could overflow the total.
        if (ms > maxWaitMs) return refused("ms must be at most 60000");
        return planned("wait:" + std::to_string(ms), [p, ms, hangUp] { return pause(*p, ms, hangUp); }, ms);
    }
    if (op == "spotlight") {
        const bool home = LocalAPIParameters::boolean(step, "home", strict).value_or(false);
        return planned("spotlight", [p, home] { return p->openSpotlight(home); });
    }
    if (op == "clear" || op == "clear_field") {
        const std::int64_t requested = LocalAPIParameters::integer(step, "backspaces", strict).value_or(12);
        // Out-of-range counts are pulled in, not refused: -3 becomes 0, 100 becomes 40, and none
        // given means 12.
        const std::int64_t count = std::clamp<std::int64_t>(requested, 0, 40);
        return planned("clear", [p, count] { return p->clearField(count); });
    }
    if (op == "open" || op == "open_app") {
        auto name = LocalAPIParameters::string(step, "app");
        if (!name) name = LocalAPIParameters::string(step, "name");
        // Trimmed before the checks, so blanks alone count as no app and surrounding blanks do not
        // use up the length limit.
        const std::string app(trimWhitespaceAndNewlines(name.value_or("")));
        if (app.empty()) return refused("open requires app");
        if (auto refusal = appRefusal(app)) return refused(std::move(*refusal));
        return planned("open:" + app, [p, app, hangUp] { return openApp(*p, app, hangUp); });
    }
    if (op == "tap") {
        const double x = LocalAPIParameters::coordinate(step, "x", strict, 0.5);
        const double y = LocalAPIParameters::coordinate(step, "y", strict, 0.5);
        return planned("tap", [p, x, y] { return p->tap(x, y); });
    }
    if (op == "swipe") {
        const double x = LocalAPIParameters::coordinate(step, "x", strict, 0.5);
        const double y = LocalAPIParameters::coordinate(step, "y", strict, 0.8);
        // The end falls back to the start's x, so a swipe given no coordinates runs straight from
        // (0.5, 0.8) to (0.5, 0.2).
        const double x1 = LocalAPIParameters::coordinate(step, "x1", strict, x);
        const double y1 = LocalAPIParameters::coordinate(step, "y1", strict, 0.2);
        const std::int64_t ms = LocalAPIParameters::integerIn(step, "ms", strict, 0, maxSwipeMs, 300);
        return planned("swipe", [=] { return swipe(*p, x, y, x1, y1, ms, hangUp); }, static_cast<std::uint64_t>(ms));
    }
    if (op == "type") {
        auto reset = LocalAPIParameters::boolean(step, "reset_before", strict);
        if (!reset) reset = LocalAPIParameters::boolean(step, "resetBefore", strict);
        std::string text = LocalAPIParameters::string(step, "text").value_or("");
        // Refused while planning, so text that cannot be typed never reaches the phone in part.
        if (auto refusal = typeRefusal(text)) return refused(std::move(*refusal));
        return planned("type", [p, text, reset = reset.value_or(true), hangUp] { return type(*p, text, reset, hangUp); });
    }
    // The same call as a key step with usage 40 and mods 0, under its own label.
    if (op == "enter" || op == "return" || op == "ret") return planned("enter", [p] { return p->key(40, 0); });
    if (op == "key") {
        // The ranges asked for match the widths cast to, 16 bits here and 8 for mods, so the casts
        // lose nothing.
        const auto usage = static_cast<std::uint16_t>(LocalAPIParameters::integerIn(step, "usage", strict, 0, 65535, 0));
        const auto mods = static_cast<std::uint8_t>(LocalAPIParameters::integerIn(step, "mods", strict, 0, 255, 0));
        return planned("key", [p, usage, mods] { return p->key(usage, mods); });
    }
    if (op == "button") {
        const std::string name = LocalAPIParameters::button(step, "name", "home");
        return planned("button:" + name, [p, name] { return p->button(name); });
    }
    return refused("unknown op " + op);
}

// A bad parameter becomes a refused step instead of an exception out of runDo, so it is reported
// at its own index after the earlier steps have run.
PlannedStep planStep(const nlohmann::json& step, LocalAPIPhone& phone, const std::stop_token& hangUp) {
    const std::string op = operationName(step);
    if (op.empty()) return refused("missing op");
    try {
        return planOperation(op, step, phone, hangUp);
    } catch (const LocalAPIParameters::ParameterError& error) {
        return refused(error.what());
    }
}

}  // namespace

// "ms" wins over "seconds", and neither means 500; {"seconds": 1.5} gives 1500. No upper limit is
// applied here, so callers compare the result with maxWaitMs themselves.
std::uint64_t waitMs(const nlohmann::json& object, bool strictKinds) {
    const Kinds kinds = strictKinds ? Kinds::strict : Kinds::bridged;
    if (const auto ms = LocalAPIParameters::number(object, "ms", kinds)) return nonNegativeMs(*ms);
    if (const auto seconds = LocalAPIParameters::number(object, "seconds", kinds)) return nonNegativeMs(*seconds * 1000);
    return 500;
}

namespace {

std::optional<std::string> typingRefusal(const std::string& text, std::string_view field, std::size_t maxCharacters) {
    // No key makes a NUL, and a paste would carry it onto the phone as it is.
    if (text.find('\0') != std::string::npos) return std::string(field) + " contains a NUL character";
    // Counted no further than the bound: a long text costs no more than one at the bound.
    if (GraphemeClusters::cut(text, maxCharacters).size() == text.size()) return std::nullopt;
    return std::string(field) + " exceeds " + std::to_string(maxCharacters) + " characters";
}

}  // namespace

std::optional<std::string> typeRefusal(const std::string& text) { return typingRefusal(text, "text", maxTypeCharacters); }

std::optional<std::string> appRefusal(const std::string& name) { return typingRefusal(name, "app", maxAppNameCharacters); }

Task<> underHangUp(Task<> action, std::stop_token hangUp) {
    // Only this action sees the hang-up: a gesture awaited elsewhere is never cut short by it.
    Executor& executor = co_await currentExecutor();
    // The token is copied, not moved, because it is asked again after the await: an action that
    // returns normally despite a hang-up still ends in CancellationError. An exception from the
    // action itself passes through first.
    auto running = spawn(executor, std::move(action), hangUp);
    co_await running;
    if (hangUp.stop_requested()) throw CancellationError();
}

Task<> pause(LocalAPIPhone& phone, std::uint64_t ms, std::stop_token hangUp) {
    return underHangUp(phone.sleepMs(ms), std::move(hangUp));
}

Task<> type(LocalAPIPhone& phone, std::string text, bool resetBefore, std::stop_token hangUp) {
    return underHangUp(phone.type(std::move(text), resetBefore), std::move(hangUp));
}

Task<> openApp(LocalAPIPhone& phone, std::string name, std::stop_token hangUp) {
    return underHangUp(phone.openApp(std::move(name)), std::move(hangUp));
}

Task<> swipe(LocalAPIPhone& phone, double x, double y, double x1, double y1, std::int64_t ms,
             std::stop_token hangUp) {
    return underHangUp(phone.swipe(x, y, x1, y1, ms), std::move(hangUp));
}

// Cancellation passes through and a delivery error becomes the result. Any other exception is
// dropped and yields none, so runDo lists that step as done and goes on.
Task<std::optional<InputDeliveryError>> deliveryFailure(Task<> action) {
    std::optional<InputDeliveryError> failure;
    try {
        co_await std::move(action);
    } catch (const CancellationError&) {
        throw;
    } catch (const InputDeliveryError& error) {
        failure = error;
    } catch (...) {
    }
    co_return failure;
}

// `body` is read only before the first await, but `phone` is used until the last step ends and
// must outlive the task.
Task<LocalAPIReply> runDo(const nlohmann::json& body, LocalAPIPhone& phone, std::stop_token hangUp) {
    const nlohmann::json* steps = scriptSteps(body);
    if (!steps) co_return LocalAPIReply{400, {{"ok", false}, {"error", "steps array required"}}};
    if (steps->size() > maxSteps)
        co_return LocalAPIReply{400, {{"ok", false}, {"error", "at most " + std::to_string(maxSteps) + " steps"}}};

    // Every step is read before any runs, so that a script asking for too long sends nothing. A
    // step that cannot start ends the plan: it is answered once the steps before it have run.
    std::vector<PlannedStep> plan;
    std::uint64_t asked = 0;
    for (const auto& step : *steps) {
        plan.push_back(planStep(step, phone, hangUp));
        // The refused step stays as the plan's last entry, so the run loop reaches it: if the
        // third is refused, two run and the reply has `at` 2. Time asked by later steps is not
        // counted.
        if (plan.back().error) break;
        asked += plan.back().ms;  // each at most a minute, at most maxSteps of them: no overflow
    }
    if (asked > maxScriptMs)
        co_return LocalAPIReply{
            400, {{"ok", false}, {"error", "steps must last at most " + std::to_string(maxScriptMs) + " ms in all"}}};

    const Clock& clock = (co_await currentExecutor()).clock();
    const std::uint64_t started = clock.now();
    constexpr std::uint64_t limitNs = maxScriptMs * 1'000'000;
    nlohmann::json done = nlohmann::json::array();
    for (std::size_t i = 0; i < plan.size(); ++i) {
        // Comes before the hang-up and time checks, so a refused step is answered with its own
        // error even when the script has also overrun.
        if (plan[i].error) co_return stepFailure(*plan[i].error, i, done);
        if (hangUp.stop_requested()) throw CancellationError();
        // Looked at only between steps: one already running is not cut short by this limit, and a
        // last step that ends late still succeeds.
        if (clock.now() - started > limitNs)
            co_return stepFailure("script ran longer than " + std::to_string(maxScriptMs) + " ms", i, done);
        auto run = deliveryFailure(plan[i].action());
        // The steps after one the phone did not get are not run: their input would land on
        // whatever the phone shows instead.
        const std::optional<InputDeliveryError> failure = co_await std::move(run);
        if (failure) {
            LocalAPIReply reply = stepFailure(failure->description(), i, done, 503);
            // The key is left out when the error holds no value for it, which keeps unknown apart
            // from any value.
            if (failure->arrived()) reply.json["arrived"] = *failure->arrived();
            co_return reply;
        }
        done.push_back(plan[i].label);
    }
    co_return LocalAPIReply{200, {{"ok", true}, {"action", "do"}, {"count", done.size()}, {"done", done}}};
}

}  // namespace tessaray::LocalAPIDoScript
