#pragma once

// The one record of an agent run: where it stands, how it ended, what it cost, a bounded log
// and the bounded list of the actions it planned and executed. The coordinator is its only
// writer; everybody else reads copies.

#include "TessarayApp/Agent/AgentPhoneAction.h"
#include "TessarayApp/Providers/AgentChatModel.h"
#include "TessarayApp/Providers/UUID.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaray {

using AgentDate = std::chrono::system_clock::time_point;

// The last four are terminal; a run is running while its status is not terminal.
enum class AgentRunStatus { queued, observing, thinking, acting, verifying, cancelling, completed, maxStepsReached, cancelled, failed };

namespace AgentRunStatusValues {
std::string rawValue(AgentRunStatus status);  // "queued", ..., "max_steps_reached", ...
std::optional<AgentRunStatus> fromRaw(std::string_view raw);
bool isTerminal(AgentRunStatus status);
}  // namespace AgentRunStatusValues

struct AgentRunLog {
    enum class Level { info, warning, error };
    static std::string rawValue(Level level);
    static std::optional<Level> levelFromRaw(std::string_view raw);

    // Log messages are cut to this many characters.
    static constexpr std::size_t maximumMessageCharacters = 1024;

    std::int64_t sequence = 0;
    AgentDate timestamp;
    Level level = Level::info;
    AgentRunStatus status = AgentRunStatus::queued;
    std::int64_t step = 0;
    std::string message;

    friend bool operator==(const AgentRunLog&, const AgentRunLog&) = default;
};

struct AgentRunActionEvent {
    enum class Phase { planned, executed };
    static std::string rawValue(Phase phase);
    static std::optional<Phase> phaseFromRaw(std::string_view raw);

    std::int64_t sequence = 0;
    AgentDate timestamp;
    Phase phase = Phase::planned;
    std::int64_t step = 0;
    std::string description;

    friend bool operator==(const AgentRunActionEvent&, const AgentRunActionEvent&) = default;
};

// Sums over the whole run.
struct AgentRunMetrics {
    std::int64_t promptTokens = 0;
    std::int64_t completionTokens = 0;
    double llmLatencyMilliseconds = 0;
    std::int64_t actionsExecuted = 0;

    friend bool operator==(const AgentRunMetrics&, const AgentRunMetrics&) = default;
};

struct AgentRunSnapshot {
    UUID id;
    std::string goal;
    AgentRunStatus status = AgentRunStatus::queued;
    std::int64_t step = 0;
    AgentDate createdAt;
    AgentDate updatedAt;
    std::optional<std::string> summary;
    std::optional<std::string> error;
    AgentRunMetrics metrics;
    std::vector<AgentRunLog> logs;
    std::vector<AgentRunActionEvent> actions;

    bool isRunning() const { return !AgentRunStatusValues::isTerminal(status); }

    // The update operations. Each numbers its entries after the last one kept (1 for an empty
    // list), cuts log messages to 1024 characters and drops the oldest entries beyond `limit`.

    // One log entry; sets `updatedAt`.
    void appendLog(AgentRunLog::Level level, AgentRunStatus entryStatus, std::int64_t entryStep, std::string_view message,
                   std::int64_t limit, AgentDate now);
    // One event per action, all with the same time stamp.
    void appendActionEvents(const std::vector<AgentPhoneAction>& batch, AgentRunActionEvent::Phase phase,
                            std::int64_t eventStep, std::int64_t limit, AgentDate now);
    // Books a model reply: its usage and latency, and the reply line.
    void recordResponse(const AgentChatResponse& response, std::int64_t replyStep, std::int64_t limit, AgentDate now);
    // Books a batch that is about to run.
    void recordPlanned(const std::vector<AgentPhoneAction>& batch, std::int64_t batchStep, std::int64_t limit, AgentDate now);
    // Books a batch that has run: the count, its events and one line of their descriptions.
    void recordExecuted(const std::vector<AgentPhoneAction>& batch, std::int64_t batchStep, std::int64_t limit, AgentDate now);
    // Moves the run to `newStatus` at `newStep` and logs why.
    void transition(AgentRunStatus newStatus, std::int64_t newStep, std::string_view message, AgentRunLog::Level level,
                    std::int64_t limit, AgentDate now);

    // A JSON object keyed by the field names: statuses, levels and phases as their raw texts,
    // dates as whole nanoseconds since 1970, the id in upper case, summary and error left out
    // when absent. Reading throws nlohmann::json::exception or std::invalid_argument.
    nlohmann::json toJSON() const;
    static AgentRunSnapshot fromJSON(const nlohmann::json& json);

    friend bool operator==(const AgentRunSnapshot&, const AgentRunSnapshot&) = default;
};

}  // namespace tessaray
