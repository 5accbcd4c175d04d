#pragma once

#include "Support/Task.h"
#include "TessarayApp/LocalAPI/LocalAPIReply.h"
#include "TessarayApp/Providers/UUID.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tessaray {

// POST /v1/agent/run: checks that a run may start, reads the goal and the step limit, starts the
// run and answers at once with its id. Keeps nothing; the run goes on in the agent service.
namespace AgentRunHandler {

// What the handler reads of the application when a request comes.
struct Context {
    // The first frame of the current boot has been shown.
    bool revealed = false;
    // Starts a run through the agent service; empty while there is no service.
    std::function<Task<UUID>(std::string goal, std::int64_t maxSteps)> start;
    // Recording, playback and an agent run exclude each other.
    bool workflowPlaying = false;
    bool workflowRecording = false;
};

inline constexpr std::int64_t defaultSteps = 12;
inline constexpr std::int64_t maxSteps = 32;

// A JSON number cut toward zero, a boolean as 1 or 0, a string that is wholly a decimal integer
// with an optional sign; none for anything else, a missing value or one beyond 64 bits.
std::optional<std::int64_t> jsonInt(const nlohmann::json* value);
// "maxSteps", or "max_steps" only when "maxSteps" is absent; 12 without a value, else 1...32.
std::int64_t stepLimit(const nlohmann::json& body);

// The reply; 503 "app unavailable" without a context (the application is gone). The body is
// looked at only once the phone is connected and a service exists.
Task<LocalAPIReply> agentRunResult(std::optional<Context> context, nlohmann::json body);

}  // namespace AgentRunHandler

}  // namespace tessaray
