/*
 * Turns a request for an agent run into a reply: 202 with the run's id, or an error status with a
 * message. The application's state is checked before the body, so an application that is not ready
 * answers 503 or 409 whatever was sent. Only a missing goal is refused as bad input here; a step
 * count that cannot be read falls back to the default. Exceptions from starting the run become
 * replies too.
 */
#include "TessarayApp/LocalAPIHost/AgentRunHandler.h"

#include "Support/TextTrim.h"
#include "TessarayApp/Agent/AgentIntegrationError.h"
#include "TessarayApp/Agent/AgentRunRefusal.h"
#include "TessarayApp/Agent/PhoneAgentCoordinatorError.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

namespace tessaray::AgentRunHandler {
namespace {

LocalAPIReply failure(int status, std::string error) { return {status, {{"ok", false}, {"error", std::move(error)}}}; }

std::optional<std::int64_t> decimal(std::string_view text) {
    // One sign: from_chars takes a minus, the plus is taken here.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // Without this "+-5" would be read as -5, since from_chars accepts the minus left behind.
        if (text.starts_with('-')) return std::nullopt;
    }
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // The whole text must be consumed: "12abc" stops early, " 12" fails at its space because
    // from_chars skips none, and a number too large sets the error.
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

// A non-finite number or one beyond 64 bits has no integer value.
std::optional<std::int64_t> truncated(double value) {
    // 2^63 is exact as a double while INT64_MAX is not, so the upper bound excludes the limit and
    // the lower one admits -2^63. Casting a value outside that range would be undefined.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(value) || value >= limit || value < -limit) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(value));
}

}  // namespace

std::optional<std::int64_t> jsonInt(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (value->is_number_integer()) {
        // The JSON library counts unsigned values as integers as well, so they are told apart
        // here; one above INT64_MAX would otherwise turn negative in the cast.
        if (value->is_number_unsigned()) {
            const auto unsignedValue = value->get<std::uint64_t>();
            if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(unsignedValue);
        }
        return value->get<std::int64_t>();
    }
    if (value->is_number_float()) return truncated(value->get<double>());
    if (value->is_string()) return decimal(value->get_ref<const std::string&>());
    return std::nullopt;
}

std::int64_t stepLimit(const nlohmann::json& body) {
    const auto field = [&](const char* key) -> const nlohmann::json* {
        const auto it = body.find(key);
        return it == body.end() ? nullptr : &*it;
    };
    // The key's presence decides, not its value: {"maxSteps": null, "max_steps": 20} gives the
    // default 12, not 20.
    const nlohmann::json* value = body.contains("maxSteps") ? field("maxSteps") : field("max_steps");
    const auto steps = jsonInt(value);
    // So 0 and -5 give 1, 100 gives 32, "7" gives 7 and "many" gives 12.
    return steps ? std::clamp<std::int64_t>(*steps, 1, maxSteps) : defaultSteps;
}

Task<LocalAPIReply> agentRunResult(std::optional<Context> context, nlohmann::json body) {
    if (!context) co_return failure(503, "app unavailable");
    if (!context->revealed)
        co_return failure(503, AgentIntegrationError(AgentIntegrationError::Kind::notConnected).description());
    if (!context->start) co_return failure(503, "phone agent is unavailable");
    if (const auto refusal = agentRunRefusal(context->workflowPlaying, context->workflowRecording))
        co_return failure(409, std::string(*refusal));
    // Any other JSON, such as an array, is treated as an empty object and ends at "goal required".
    if (!body.is_object()) body = nlohmann::json::object();
    const auto goalValue = body.find("goal");
    const std::string goal(goalValue != body.end() && goalValue->is_string()
                               ? trimWhitespaceAndNewlines(goalValue->get_ref<const std::string&>())
                               : std::string_view());
    if (goal.empty()) co_return failure(400, "goal required");
    const std::int64_t steps = stepLimit(body);

    std::optional<LocalAPIReply> refusal;
    std::optional<UUID> runID;
    try {
        // The call stands inside the try together with the await, so an error thrown before the
        // task exists is answered like one thrown while it runs.
        auto started = context->start(goal, steps);
        runID = co_await std::move(started);
    } catch (const PhoneAgentCoordinatorError& error) {
        // Every kind must set `refusal`: when it stays empty, the code below dereferences runID,
        // which has no value after an exception.
        switch (error.kind()) {
            case PhoneAgentCoordinatorError::Kind::alreadyRunning:
                refusal = failure(409, "an agent run is already active");
                break;
            case PhoneAgentCoordinatorError::Kind::invalidGoal: refusal = failure(400, "invalid goal"); break;
            case PhoneAgentCoordinatorError::Kind::runNotFound: refusal = failure(503, error.description()); break;
        }
    } catch (const std::exception& error) {
        refusal = failure(503, error.what());
    }
    if (refusal) co_return *refusal;
    // The limit sent back is the clamped one, so a client that asked for 100 steps sees 32.
    co_return LocalAPIReply{202,
                            {{"ok", true},
                             {"runId", runID->lowercaseString()},
                             {"state", "queued"},
                             {"running", true},
                             {"maxSteps", steps}}};
}

}  // namespace tessaray::AgentRunHandler
