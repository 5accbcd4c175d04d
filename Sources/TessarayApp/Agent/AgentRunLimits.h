#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace tessaray {

// The bounds of every agent run: steps, actions, text sizes, durations, what the model sees and
// how much of the run is kept.
struct AgentRunLimits {
    static std::set<std::string> defaultAllowedButtons();

    // The numbers are kept as given; each button name is trimmed and lower-cased, and names that
    // end up empty are dropped.
    AgentRunLimits(std::int64_t maxSteps, std::int64_t maxActionsPerStep, std::int64_t maxTotalActions,
                   std::int64_t maxTextCharacters, std::int64_t maxAppNameCharacters, std::int64_t maxWaitMilliseconds,
                   std::int64_t maxSwipeMilliseconds, std::int64_t maxObservationCharacters,
                   std::int64_t maxHistoryEntries, std::int64_t maxLogEntries, std::int64_t maxResponseTokens,
                   const std::set<std::string>& allowedButtons = defaultAllowedButtons());

    std::int64_t maxSteps;
    std::int64_t maxActionsPerStep;
    std::int64_t maxTotalActions;
    std::int64_t maxTextCharacters;
    std::int64_t maxAppNameCharacters;
    std::int64_t maxWaitMilliseconds;
    std::int64_t maxSwipeMilliseconds;
    std::int64_t maxObservationCharacters;
    std::int64_t maxHistoryEntries;
    std::int64_t maxLogEntries;
    std::int64_t maxResponseTokens;
    // Ordered by byte value, which is the order the schema and the system text list them in.
    std::set<std::string> allowedButtons;

    friend bool operator==(const AgentRunLimits&, const AgentRunLimits&) = default;
};

}  // namespace tessaray
