/*
 * Keeps the record of a run up to date and turns it into JSON and back. The larger operations (a
 * reply, a planned or executed batch, a status change) adjust the plain fields and then go through
 * appendLog or appendActionEvents. Those two number the new entries from the last one kept and
 * then trim the front of the list. Time and limits come in as arguments, so nothing here reads a
 * clock. Reading JSON is strict: a missing required key or an unknown name throws instead of
 * giving a partial record.
 */
#include "TessarayApp/Agent/AgentRunSnapshot.h"

#include "Platform/Text/GraphemeClusters.h"
#include "Support/TextTrim.h"
#include "TessarayApp/Agent/AgentNumberText.h"

#include <array>
#include <utility>

namespace tessaray {

namespace {

// One table serves both directions, so writing and reading cannot drift apart. The array size must
// match the rows: a spare slot would be value-initialised to `queued` with an empty name, and
// fromRaw("") would then find it.
constexpr std::array<std::pair<AgentRunStatus, std::string_view>, 10> statusNames{{
    {AgentRunStatus::queued, "queued"},
    {AgentRunStatus::observing, "observing"},
    {AgentRunStatus::thinking, "thinking"},
    {AgentRunStatus::acting, "acting"},
    {AgentRunStatus::verifying, "verifying"},
    {AgentRunStatus::cancelling, "cancelling"},
    {AgentRunStatus::completed, "completed"},
    {AgentRunStatus::maxStepsReached, "max_steps_reached"},
    {AgentRunStatus::cancelled, "cancelled"},
    {AgentRunStatus::failed, "failed"},
}};

// Numbers go on from the last entry, not from the list size, so they keep rising after old entries
// are dropped: a list holding 4, 5 and 6 continues with 7.
template <class Entry>
std::int64_t nextSequence(const std::vector<Entry>& entries) {
    return entries.empty() ? 1 : entries.back().sequence + 1;
}

// Trims from the front, where the oldest entries are. With 103 entries and a limit of 100 the
// first 3 go; a negative limit counts as 0 and empties the list.
template <class Entry>
void dropOldest(std::vector<Entry>& entries, std::int64_t limit) {
    const std::size_t cap = limit < 0 ? 0 : static_cast<std::size_t>(limit);
    if (entries.size() > cap) entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - cap));
}

nlohmann::json dateJSON(AgentDate date) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
}

// Inverse of dateJSON. The cast cuts off whatever is finer than the clock's own tick; dates
// written by dateJSON are whole ticks and come back unchanged.
AgentDate dateFrom(const nlohmann::json& json) {
    return AgentDate(std::chrono::duration_cast<AgentDate::duration>(std::chrono::nanoseconds(json.get<std::int64_t>())));
}

// Turns a failed lookup into an exception, so that fromJSON can build each entry in one
// expression. `what` names the kind of value, not the text that was found.
template <class T>
T required(std::optional<T> value, const std::string& what) {
    if (!value) throw std::invalid_argument("unknown " + what);
    return *value;
}

}  // namespace

namespace AgentRunStatusValues {

std::string rawValue(AgentRunStatus status) {
    for (const auto& [value, name] : statusNames)
        if (value == status) return std::string(name);
    // A value outside the table gives an empty text, which fromRaw does not accept back.
    return {};
}

std::optional<AgentRunStatus> fromRaw(std::string_view raw) {
    for (const auto& [value, name] : statusNames)
        if (name == raw) return value;
    return std::nullopt;
}

bool isTerminal(AgentRunStatus status) {
    return status == AgentRunStatus::completed || status == AgentRunStatus::maxStepsReached ||
           status == AgentRunStatus::cancelled || status == AgentRunStatus::failed;
}

}  // namespace AgentRunStatusValues

std::string AgentRunLog::rawValue(Level level) {
    switch (level) {
        case Level::info: return "info";
        case Level::warning: return "warning";
        case Level::error: return "error";
    }
    return {};
}

// Searches through rawValue, so each level is spelled in one place. The match is exact, including
// case.
std::optional<AgentRunLog::Level> AgentRunLog::levelFromRaw(std::string_view raw) {
    for (const Level level : {Level::info, Level::warning, Level::error})
        if (rawValue(level) == raw) return level;
    return std::nullopt;
}

std::string AgentRunActionEvent::rawValue(Phase phase) { return phase == Phase::planned ? "planned" : "executed"; }

std::optional<AgentRunActionEvent::Phase> AgentRunActionEvent::phaseFromRaw(std::string_view raw) {
    if (raw == "planned") return Phase::planned;
    if (raw == "executed") return Phase::executed;
    return std::nullopt;
}

// The number is taken before the entry is added and the trimming comes last, so the new entry is
// the one that survives a limit of 1. The status and step are the caller's and may differ from the
// record's own.
void AgentRunSnapshot::appendLog(AgentRunLog::Level level, AgentRunStatus entryStatus, std::int64_t entryStep,
                                 std::string_view message, std::int64_t limit, AgentDate now) {
    logs.push_back(AgentRunLog{nextSequence(logs), now, level, entryStatus, entryStep,
                               GraphemeClusters::cut(message, AgentRunLog::maximumMessageCharacters)});
    dropOldest(logs, limit);
    updatedAt = now;
}

// Leaves `updatedAt` alone; recordPlanned and recordExecuted set it themselves.
void AgentRunSnapshot::appendActionEvents(const std::vector<AgentPhoneAction>& batch, AgentRunActionEvent::Phase phase,
                                          std::int64_t eventStep, std::int64_t limit, AgentDate now) {
    // Read once before the loop, because the list grows inside it. After a last number of 7, a
    // batch of three gets 8, 9 and 10.
    const std::int64_t next = nextSequence(actions);
    for (std::size_t index = 0; index < batch.size(); ++index)
        actions.push_back(AgentRunActionEvent{next + static_cast<std::int64_t>(index), now, phase, eventStep,
                                              batch[index].logDescription()});
    dropOldest(actions, limit);
}

// Adds to the run's sums and logs one line under `thinking`, whatever status the record holds. A
// reply of 850 ms with one call reads "Model responded in 850ms with 1 tool call(s)", followed by
// the finish reason and the completion tokens.
void AgentRunSnapshot::recordResponse(const AgentChatResponse& response, std::int64_t replyStep, std::int64_t limit,
                                      AgentDate now) {
    metrics.promptTokens += response.usage.promptTokens;
    metrics.completionTokens += response.usage.completionTokens;
    metrics.llmLatencyMilliseconds += response.latencyMilliseconds;
    updatedAt = now;
    std::string finishReason(response.finishReason ? trimWhitespaceAndNewlines(*response.finishReason) : "");
    // An absent reason and a blank one are logged alike.
    if (finishReason.empty()) finishReason = "unknown";
    const std::string message =
        "Model responded in " + AgentNumberText::fixed(response.latencyMilliseconds, 0) + "ms with " +
        AgentNumberText::integer(static_cast<std::int64_t>(response.toolCalls.size())) +
        " tool call(s) \u00B7 finish_reason=" + finishReason +
        " \u00B7 completion_tokens=" + AgentNumberText::integer(response.usage.completionTokens);
    appendLog(AgentRunLog::Level::info, AgentRunStatus::thinking, replyStep, message, limit, now);
}

void AgentRunSnapshot::recordPlanned(const std::vector<AgentPhoneAction>& batch, std::int64_t batchStep,
                                     std::int64_t limit, AgentDate now) {
    appendActionEvents(batch, AgentRunActionEvent::Phase::planned, batchStep, limit, now);
    updatedAt = now;
}

// The planned events stay in the list, so an executed action appears twice, once per phase, as
// long as the limit keeps both.
void AgentRunSnapshot::recordExecuted(const std::vector<AgentPhoneAction>& batch, std::int64_t batchStep,
                                      std::int64_t limit, AgentDate now) {
    // The coordinator reads this sum to enforce its limit on total actions, so it grows only here,
    // for a batch that has run.
    metrics.actionsExecuted += static_cast<std::int64_t>(batch.size());
    appendActionEvents(batch, AgentRunActionEvent::Phase::executed, batchStep, limit, now);
    updatedAt = now;
    std::string line;
    for (const AgentPhoneAction& action : batch) {
        if (!line.empty()) line += ", ";
        line += action.logDescription();
    }
    // A long batch is cut in the log line by appendLog, while the action events keep each full
    // description.
    appendLog(AgentRunLog::Level::info, AgentRunStatus::acting, batchStep, line, limit, now);
}

// The previous status is not checked; which moves make sense is up to the caller.
void AgentRunSnapshot::transition(AgentRunStatus newStatus, std::int64_t newStep, std::string_view message,
                                  AgentRunLog::Level level, std::int64_t limit, AgentDate now) {
    status = newStatus;
    step = newStep;
    updatedAt = now;
    appendLog(level, newStatus, newStep, message, limit, now);
}

nlohmann::json AgentRunSnapshot::toJSON() const {
    // Both lists start as empty arrays, because fromJSON requires the keys even for a run without
    // entries.
    nlohmann::json json = {
        {"id", id.uppercaseString()},
        {"goal", goal},
        {"status", AgentRunStatusValues::rawValue(status)},
        {"step", step},
        {"createdAt", dateJSON(createdAt)},
        {"updatedAt", dateJSON(updatedAt)},
        {"metrics",
         {{"promptTokens", metrics.promptTokens},
          {"completionTokens", metrics.completionTokens},
          {"llmLatencyMilliseconds", metrics.llmLatencyMilliseconds},
          {"actionsExecuted", metrics.actionsExecuted}}},
        {"logs", nlohmann::json::array()},
        {"actions", nlohmann::json::array()},
    };
    if (summary) json["summary"] = *summary;
    if (error) json["error"] = *error;
    for (const AgentRunLog& log : logs) {
        json["logs"].push_back({{"sequence", log.sequence},
                                {"timestamp", dateJSON(log.timestamp)},
                                {"level", AgentRunLog::rawValue(log.level)},
                                {"status", AgentRunStatusValues::rawValue(log.status)},
                                {"step", log.step},
                                {"message", log.message}});
    }
    for (const AgentRunActionEvent& event : actions) {
        json["actions"].push_back({{"sequence", event.sequence},
                                   {"timestamp", dateJSON(event.timestamp)},
                                   {"phase", AgentRunActionEvent::rawValue(event.phase)},
                                   {"step", event.step},
                                   {"description", event.description}});
    }
    return json;
}

// Uses at() for required keys, which throws when one is missing, and contains() for the two
// optional texts. An optional key that is present must hold a string; a null there throws as well.
AgentRunSnapshot AgentRunSnapshot::fromJSON(const nlohmann::json& json) {
    AgentRunSnapshot record;
    record.id = required(UUID::parse(json.at("id").get<std::string>()), "run id");
    record.goal = json.at("goal").get<std::string>();
    record.status = required(AgentRunStatusValues::fromRaw(json.at("status").get<std::string>()), "status");
    record.step = json.at("step").get<std::int64_t>();
    record.createdAt = dateFrom(json.at("createdAt"));
    record.updatedAt = dateFrom(json.at("updatedAt"));
    if (json.contains("summary")) record.summary = json["summary"].get<std::string>();
    if (json.contains("error")) record.error = json["error"].get<std::string>();
    const nlohmann::json& metrics = json.at("metrics");
    // Filled by position, so the order must follow the field order of AgentRunMetrics. The log and
    // action entries below depend on their structs in the same way.
    record.metrics = {metrics.at("promptTokens").get<std::int64_t>(), metrics.at("completionTokens").get<std::int64_t>(),
                      metrics.at("llmLatencyMilliseconds").get<double>(), metrics.at("actionsExecuted").get<std::int64_t>()};
    // Entries are kept in stored order and no limit is applied. Later numbering continues from the
    // last one, and the next append trims the list.
    for (const nlohmann::json& log : json.at("logs")) {
        record.logs.push_back({log.at("sequence").get<std::int64_t>(), dateFrom(log.at("timestamp")),
                               required(AgentRunLog::levelFromRaw(log.at("level").get<std::string>()), "level"),
                               required(AgentRunStatusValues::fromRaw(log.at("status").get<std::string>()), "status"),
                               log.at("step").get<std::int64_t>(), log.at("message").get<std::string>()});
    }
    for (const nlohmann::json& event : json.at("actions")) {
        record.actions.push_back({event.at("sequence").get<std::int64_t>(), dateFrom(event.at("timestamp")),
                                  required(AgentRunActionEvent::phaseFromRaw(event.at("phase").get<std::string>()), "phase"),
                                  event.at("step").get<std::int64_t>(), event.at("description").get<std::string>()});
    }
    return record;
}

}  // namespace tessaray
