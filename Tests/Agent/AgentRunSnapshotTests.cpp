/*
 * Checks the record that a run builds up: its status and step, a numbered log, numbered action
 * events and running totals. The recording methods take the size limit and the time from the
 * caller, so the tests pass 200 and a fixed date and can compare exact results. Sequence numbers
 * go on counting when old entries are dropped, so they are not positions in the list. The last
 * test sends a filled record through JSON and expects an equal one back.
 */
#include "TessarayApp/Agent/AgentRunSnapshot.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {

using Level = AgentRunLog::Level;
using Phase = AgentRunActionEvent::Phase;

const AgentDate t0 = AgentDate(std::chrono::seconds(1'800'000'000));

// The prompt always counts 100 tokens, so totals are easy to add up. The tool calls are left at
// their defaults, since the log line under test gives just their number.
AgentChatResponse reply(double latency, std::optional<std::string> finishReason, std::int64_t completionTokens,
                        std::size_t calls = 1) {
    AgentChatResponse response;
    response.latencyMilliseconds = latency;
    response.finishReason = std::move(finishReason);
    response.usage = {100, completionTokens, 100 + completionTokens};
    response.toolCalls.resize(calls);
    return response;
}

TEST(AgentRunSnapshot, StatusesTravelAsRawTexts) {
    const std::pair<AgentRunStatus, const char*> table[] = {
        {AgentRunStatus::queued, "queued"},       {AgentRunStatus::observing, "observing"},
        {AgentRunStatus::thinking, "thinking"},   {AgentRunStatus::acting, "acting"},
        {AgentRunStatus::verifying, "verifying"}, {AgentRunStatus::cancelling, "cancelling"},
        {AgentRunStatus::completed, "completed"}, {AgentRunStatus::maxStepsReached, "max_steps_reached"},
        {AgentRunStatus::cancelled, "cancelled"}, {AgentRunStatus::failed, "failed"},
    };
    int terminal = 0;
    for (const auto& [status, raw] : table) {
        EXPECT_EQ(AgentRunStatusValues::rawValue(status), raw);
        EXPECT_EQ(AgentRunStatusValues::fromRaw(raw), status);
        // A terminal status adds one, so the sum counts them. The count does not say which four
        // they are, so cancelling, a run that has yet to end, is checked by itself below.
        terminal += AgentRunStatusValues::isTerminal(status);
    }
    EXPECT_EQ(terminal, 4);
    EXPECT_FALSE(AgentRunStatusValues::isTerminal(AgentRunStatus::cancelling));
    EXPECT_EQ(AgentRunStatusValues::fromRaw("Queued"), std::nullopt);
}

TEST(AgentRunSnapshot, LogsAreNumberedCappedAndCutByCharacters) {
    AgentRunSnapshot record;
    // One entry more than the limit: "entry 1" goes, and the remaining 200 keep the numbers 2 to
    // 201.
    for (int i = 1; i <= 201; ++i)
        record.appendLog(Level::info, AgentRunStatus::thinking, 3, "entry " + std::to_string(i), 200, t0);
    ASSERT_EQ(record.logs.size(), 200u);
    EXPECT_EQ(record.logs.front().sequence, 2);
    EXPECT_EQ(record.logs.front().message, "entry 2");
    EXPECT_EQ(record.logs.back().sequence, 201);

    AgentRunSnapshot cut;
    cut.appendLog(Level::info, AgentRunStatus::queued, 0, std::string(1500, 'x'), 200, t0);
    EXPECT_EQ(cut.logs[0].sequence, 1);
    EXPECT_EQ(cut.logs[0].message, std::string(1024, 'x'));
    std::string emoji;
    // The thumb and its skin tone are two code points of four bytes each. Of 1100 such characters
    // 1024 stay, which is 8192 bytes; a cut at 1024 bytes would leave 128 of them, and one at 1024
    // code points 512.
    for (int i = 0; i < 1100; ++i) emoji += "\U0001F44D\U0001F3FD";  // one character of eight bytes
    cut.appendLog(Level::info, AgentRunStatus::queued, 0, emoji, 200, t0);
    EXPECT_EQ(cut.logs[1].message, emoji.substr(0, 1024 * 8));
}

TEST(AgentRunSnapshot, ActionEventsShareOneStampAndKeepTheNewest) {
    AgentRunSnapshot record;
    for (int i = 0; i < 199; ++i) record.appendActionEvents({AgentPhoneAction::wait(i)}, Phase::planned, 1, 200, t0);
    const AgentDate later = t0 + std::chrono::seconds(5);
    // The 199 waits hold the numbers 1 to 199 and these three get 200 to 202. That is two over the
    // limit, so the list now runs from 3 to 202 and the new events sit at the indices 197 to 199.
    record.appendActionEvents({AgentPhoneAction::tap(0.5, 0.5), AgentPhoneAction::wait(10), AgentPhoneAction::button("home")},
                              Phase::executed, 4, 200, later);
    ASSERT_EQ(record.actions.size(), 200u);
    EXPECT_EQ(record.actions.front().sequence, 3) << "the two oldest went";
    for (int i = 0; i < 3; ++i) {
        const auto& event = record.actions[197 + i];
        EXPECT_EQ(event.sequence, 200 + i);
        EXPECT_EQ(event.timestamp, later);
        EXPECT_EQ(event.phase, Phase::executed);
        EXPECT_EQ(event.step, 4);
    }
    EXPECT_EQ(record.actions.back().description, "button(home)");
}

TEST(AgentRunSnapshot, ModelReplyLine) {
    AgentRunSnapshot record;
    // The latency is rounded for the line, 842.6 to 843 and 0.4 to 0. The finish reason is
    // trimmed, and a missing or blank one reads "unknown".
    record.recordResponse(reply(842.6, std::string(" stop\n"), 37), 2, 200, t0);
    record.recordResponse(reply(10, std::nullopt, 5, 0), 2, 200, t0);
    record.recordResponse(reply(0.4, std::string("   "), 0, 2), 3, 200, t0);
    ASSERT_EQ(record.logs.size(), 3u);
    EXPECT_EQ(record.logs[0].message,
              "Model responded in 843ms with 1 tool call(s) \u00B7 finish_reason=stop \u00B7 completion_tokens=37");
    EXPECT_EQ(record.logs[1].message,
              "Model responded in 10ms with 0 tool call(s) \u00B7 finish_reason=unknown \u00B7 completion_tokens=5");
    EXPECT_EQ(record.logs[2].message,
              "Model responded in 0ms with 2 tool call(s) \u00B7 finish_reason=unknown \u00B7 completion_tokens=0");
    EXPECT_EQ(record.logs[0].status, AgentRunStatus::thinking);
    EXPECT_EQ(record.status, AgentRunStatus::queued) << "a reply does not move the run";
    // The total adds the latencies unrounded, 842.6 + 10 + 0.4; the rounded ones would give the
    // same 853 only by chance. Completion tokens are 37 + 5 + 0.
    EXPECT_DOUBLE_EQ(record.metrics.llmLatencyMilliseconds, 852.6 + 0.4);
    EXPECT_EQ(record.metrics.promptTokens, 300);
    EXPECT_EQ(record.metrics.completionTokens, 42);
}

TEST(AgentRunSnapshot, PlannedThenExecutedAndTransitions) {
    AgentRunSnapshot record;
    // Both texts are set beforehand to show that a transition without them leaves them alone.
    record.summary = "kept";
    record.error = "kept too";
    const std::vector<AgentPhoneAction> batch{AgentPhoneAction::tap(0.5, 0.25), AgentPhoneAction::wait(1000)};
    record.recordPlanned(batch, 3, 200, t0);
    EXPECT_TRUE(record.logs.empty());
    // Planning adds events but no log line and no count. Execution adds the events again in their
    // new phase, writes one line for the batch and raises the count, so two actions give four
    // events and a count of 2.
    record.recordExecuted(batch, 3, 200, t0);
    record.transition(AgentRunStatus::cancelling, 3, "Cancellation requested", Level::warning, 200, t0);

    ASSERT_EQ(record.actions.size(), 4u);
    EXPECT_EQ(record.actions[1].phase, Phase::planned);
    EXPECT_EQ(record.actions[2].phase, Phase::executed);
    EXPECT_EQ(record.actions[3].sequence, 4);
    EXPECT_EQ(record.metrics.actionsExecuted, 2);
    ASSERT_EQ(record.logs.size(), 2u);
    EXPECT_EQ(record.logs[0].message, "tap x=0.500 y=0.250, wait(1000ms)");
    EXPECT_EQ(record.logs[0].status, AgentRunStatus::acting);
    EXPECT_EQ(record.logs[1].status, AgentRunStatus::cancelling);
    EXPECT_EQ(record.logs[1].step, 3);
    EXPECT_EQ(record.logs[1].level, Level::warning);
    EXPECT_EQ(record.status, AgentRunStatus::cancelling);
    EXPECT_EQ(record.step, 3);
    EXPECT_EQ(record.summary, "kept");
    EXPECT_EQ(record.error, "kept too");
}

TEST(AgentRunSnapshot, JSONCodingRoundTripsAndLeavesOutAbsentTexts) {
    AgentRunSnapshot record;
    record.id = UUID::random();
    record.goal = "Open Notes";
    record.createdAt = t0;
    // The seven nanoseconds would be lost if JSON kept the time more coarsely; a date in whole
    // seconds would hide that.
    record.recordPlanned({AgentPhoneAction::tap(0.5, 0.5)}, 1, 200, t0 + std::chrono::nanoseconds(7));
    record.recordResponse(reply(842.6, std::nullopt, 3), 1, 200, t0);
    record.transition(AgentRunStatus::maxStepsReached, 1, "stop", Level::warning, 200, t0);
    const nlohmann::json json = record.toJSON();
    EXPECT_FALSE(json.contains("summary"));
    EXPECT_FALSE(json.contains("error"));
    EXPECT_EQ(json["status"], "max_steps_reached");
    EXPECT_EQ(json["logs"][1]["level"], "warning");
    EXPECT_EQ(json["actions"][0]["phase"], "planned");
    EXPECT_EQ(AgentRunSnapshot::fromJSON(json), record);

    record.summary = "done";
    // An empty error is present, not absent, and must come back as an empty text for the records
    // to be equal.
    record.error = "";
    EXPECT_EQ(AgentRunSnapshot::fromJSON(record.toJSON()), record);
    nlohmann::json unknown = json;
    // A status that is not in the table is refused with an exception and not replaced by a
    // default.
    unknown["status"] = "paused";
    EXPECT_THROW(AgentRunSnapshot::fromJSON(unknown), std::invalid_argument);
}

}  // namespace
}  // namespace tessaray
