#include "LocalAPIDoScript.h"

#include "LocalAPIParameters.h"
#include "Support/TextTrim.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace tessaray::LocalAPIDoScript {
namespace {

using LocalAPIParameters::Kinds;
constexpr auto strict = Kinds::strict;

std::uint64_t nonNegativeMs(double ms) {
    if (!(ms > 0)) return 0;
    if (ms >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::trunc(ms));
}

bool isObjectArray(const nlohmann::json& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value)
        if (!element.is_object()) return false;
    return true;
}

std::string operationName(const nlohmann::json& step) {
    auto name = LocalAPIParameters::string(step, "op");
    if (!name) name = LocalAPIParameters::string(step, "kind");
    return name ? asciiLowercased(trimWhitespaceAndNewlines(*name)) : std::string();
}

// One step read and checked: the executor call to make and its label, or why it cannot start.
struct PlannedStep {
    std::optional<std::string> error;
    std::string label;
    std::optional<Task<>> action;
};

PlannedStep refused(std::string error) { return {std::move(error), {}, std::nullopt}; }
PlannedStep planned(std::string label, Task<> action) { return {std::nullopt, std::move(label), std::move(action)}; }

PlannedStep planStep(const std::string& op, const nlohmann::json& step, LocalAPIPhone& phone) {
    if (op == "home") {
        return planned("home", phone.goHome());
    }
    if (op == "wait") {
        const std::uint64_t ms = waitMs(step, true);
        if (ms > maxWaitMs) return refused("ms must be at most 60000");
        return planned("wait:" + std::to_string(ms), phone.sleepMs(ms));
    }
    if (op == "spotlight") {
        return planned("spotlight", phone.openSpotlight(LocalAPIParameters::boolean(step, "home", strict).value_or(false)));
    }
    if (op == "clear" || op == "clear_field") {
        const std::int64_t requested = LocalAPIParameters::integer(step, "backspaces", strict).value_or(12);
        return planned("clear", phone.clearField(std::clamp<std::int64_t>(requested, 0, 40)));
    }
    if (op == "open" || op == "open_app") {
        auto name = LocalAPIParameters::string(step, "app");
        if (!name) name = LocalAPIParameters::string(step, "name");
        const std::string app(trimWhitespaceAndNewlines(name.value_or("")));
        if (app.empty()) return refused("open requires app");
        return planned("open:" + app, phone.openApp(app));
    }
    if (op == "tap") {
        const double x = LocalAPIParameters::number(step, "x", strict).value_or(0.5);
        const double y = LocalAPIParameters::number(step, "y", strict).value_or(0.5);
        return planned("tap", phone.tap(x, y));
    }
    if (op == "swipe") {
        const double x = LocalAPIParameters::number(step, "x", strict).value_or(0.5);
        const double y = LocalAPIParameters::number(step, "y", strict).value_or(0.8);
        const double x1 = LocalAPIParameters::number(step, "x1", strict).value_or(x);
        const double y1 = LocalAPIParameters::number(step, "y1", strict).value_or(0.2);
        const std::int64_t ms = LocalAPIParameters::integer(step, "ms", strict).value_or(300);
        if (ms < 0 || ms > maxSwipeMs) return refused("ms must be 0..10000");
        return planned("swipe", phone.swipe(x, y, x1, y1, ms));
    }
    if (op == "type") {
        auto reset = LocalAPIParameters::boolean(step, "reset_before", strict);
        if (!reset) reset = LocalAPIParameters::boolean(step, "resetBefore", strict);
        return planned("type", phone.type(LocalAPIParameters::string(step, "text").value_or(""), reset.value_or(true)));
    }
    if (op == "enter" || op == "return" || op == "ret") {
        return planned("enter", phone.key(40, 0));
    }
    if (op == "key") {
        const std::int64_t usage = LocalAPIParameters::integer(step, "usage", strict).value_or(0);
        const std::int64_t mods = LocalAPIParameters::integer(step, "mods", strict).value_or(0);
        if (usage < 0 || usage > 65535) return refused("usage must be 0..65535");
        if (mods < 0 || mods > 255) return refused("mods must be 0..255");
        return planned("key", phone.key(static_cast<std::uint16_t>(usage), static_cast<std::uint8_t>(mods)));
    }
    if (op == "button") {
        const std::string name = LocalAPIParameters::string(step, "name").value_or("home");
        return planned("button:" + name, phone.button(name));
    }
    return refused("unknown op " + op);
}

}  // namespace

std::uint64_t waitMs(const nlohmann::json& object, bool strictKinds) {
    const Kinds kinds = strictKinds ? Kinds::strict : Kinds::bridged;
    if (const auto ms = LocalAPIParameters::integer(object, "ms", kinds)) return *ms < 0 ? 0 : static_cast<std::uint64_t>(*ms);
    if (const auto ms = LocalAPIParameters::number(object, "ms", kinds)) return nonNegativeMs(*ms);
    if (const auto seconds = LocalAPIParameters::number(object, "seconds", kinds)) return nonNegativeMs(*seconds * 1000);
    return 500;
}

Task<> ignoringFailure(Task<> action) {
    try {
        co_await std::move(action);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
    }
}

Task<LocalAPIReply> runDo(const nlohmann::json& json, std::string_view body, LocalAPIPhone& phone) {
    nlohmann::json steps;
    if (json.is_object() && json.contains("steps") && isObjectArray(json["steps"])) {
        steps = json["steps"];
    } else {
        auto parsed = nlohmann::json::parse(body, nullptr, false);
        if (!parsed.is_discarded() && isObjectArray(parsed)) steps = std::move(parsed);
    }
    if (!steps.is_array()) co_return LocalAPIReply{400, {{"ok", false}, {"error", "steps array required"}}};

    nlohmann::json done = nlohmann::json::array();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string op = operationName(steps[i]);
        std::optional<std::string> error;
        if (op.empty()) {
            error = "missing op";
        } else {
            PlannedStep next = planStep(op, steps[i], phone);
            if (next.error) {
                error = next.error;
            } else {
                auto run = ignoringFailure(std::move(*next.action));
                co_await std::move(run);
                done.push_back(next.label);
            }
        }
        if (error) co_return LocalAPIReply{400, {{"ok", false}, {"error", *error}, {"at", i}, {"done", done}}};
    }
    co_return LocalAPIReply{200, {{"ok", true}, {"action", "do"}, {"count", done.size()}, {"done", done}}};
}

}  // namespace tessaray::LocalAPIDoScript
