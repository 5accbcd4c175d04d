/*
 * Checks how a request to start an agent run is judged and answered, without a server or a real
 * agent. Each test hands the handler a context, which holds the application's state and a start
 * function, together with a JSON body, and runs the returned task to its end. The fake start
 * records what it was called with and then returns a run ID or throws, so a test sees both the
 * reply and whether the request got as far as the start. The step limit is also tested directly,
 * as a function of the body alone.
 */
#include "TessarayApp/LocalAPIHost/AgentRunHandler.h"

#include "LocalAPITestSupport.h"
#include "TessarayApp/Agent/PhoneAgentCoordinatorError.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tessaray::testing {
namespace {

using nlohmann::json;

// The agent service's start as the handler sees it: records each call and ends as told.
struct FakeStart {
    enum class Outcome { started, alreadyRunning, invalidGoal, other };
    Outcome outcome = Outcome::started;
    // Given in upper case, while the reply is expected to carry it in lower case.
    UUID runID = *UUID::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    std::vector<std::pair<std::string, std::int64_t>> calls;

    // The returned function refers to this object, and its coroutine reaches it through the
    // lambda, so both the object and the function must live until the coroutine has ended. Goal
    // and steps are taken by value, which keeps them in the coroutine's own frame.
    std::function<Task<UUID>(std::string, std::int64_t)> function() {
        return [this](std::string goal, std::int64_t steps) -> Task<UUID> {
            // Recorded before the outcome is looked at, so a start that throws still counts as a
            // call.
            calls.emplace_back(goal, steps);
            switch (outcome) {
                case Outcome::started: break;
                case Outcome::alreadyRunning:
                    throw PhoneAgentCoordinatorError(PhoneAgentCoordinatorError::Kind::alreadyRunning);
                case Outcome::invalidGoal: throw PhoneAgentCoordinatorError(PhoneAgentCoordinatorError::Kind::invalidGoal);
                case Outcome::other: throw std::runtime_error("Configure an AI provider first.");
            }
            co_return runID;
        };
    }
};

// An empty context stands for a controller that no longer exists.
LocalAPIReply run(std::optional<AgentRunHandler::Context> context, json body) {
    return runToEnd(AgentRunHandler::agentRunResult(std::move(context), std::move(body)));
}

// The checks run in this order: controller, revealed phone, agent service, playback, recording,
// goal, and last the start itself. Several cases break more than one condition to pin that order:
// with playback and recording both on, the playback message wins, and a phone that is not revealed
// is reported even when the goal is the number 42.
TEST(AgentRunHandlerTest, RepliesInCheckOrder) {
    using Outcome = FakeStart::Outcome;
    struct Case {
        const char* what;
        bool gone, revealed, service, playing, recording;
        Outcome outcome;
        json body;
        int status;
        json reply;
        // Whether the start function was called, not whether a run began: it is true for the
        // refusals that come from the start itself.
        bool started;
    };
    const json goal = {{"goal", "Open Settings"}};
    const auto refusal = [](const char* error) { return json{{"ok", false}, {"error", error}}; };
    // The blank goal includes U+3000, the ideographic space, so trimming only ASCII whitespace
    // would let it through to the start.
    const std::vector<Case> cases{
        {"controller gone", true, true, true, false, false, Outcome::started, goal, 503, refusal("app unavailable"), false},
        {"not revealed, whatever the body holds", false, false, true, true, true, Outcome::started,
         json{{"goal", 42}, {"maxSteps", "x"}}, 503, refusal("Connect and unlock the development iPhone first."), false},
        {"not revealed, a body that is no object", false, false, false, false, false, Outcome::started, json::array(),
         503, refusal("Connect and unlock the development iPhone first."), false},
        {"no agent service", false, true, false, false, false, Outcome::started, goal, 503,
         refusal("phone agent is unavailable"), false},
        {"a workflow plays", false, true, true, true, true, Outcome::started, goal, 409,
         refusal("Stop workflow playback before starting an AI run."), false},
        {"a workflow records", false, true, true, false, true, Outcome::started, goal, 409,
         refusal("Stop workflow recording before starting an AI run."), false},
        {"missing goal", false, true, true, false, false, Outcome::started, json::object(), 400, refusal("goal required"), false},
        {"a goal that is a number", false, true, true, false, false, Outcome::started, json{{"goal", 42}}, 400,
         refusal("goal required"), false},
        {"a goal of spaces and line breaks", false, true, true, false, false, Outcome::started,
         json{{"goal", " \n\t\u3000"}}, 400, refusal("goal required"), false},
        {"a body that is no object", false, true, true, false, false, Outcome::started, json("Open Settings"), 400,
         refusal("goal required"), false},
        {"started", false, true, true, false, false, Outcome::started, goal, 202,
         json{{"ok", true}, {"runId", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"}, {"state", "queued"}, {"running", true},
              {"maxSteps", 12}},
         true},
        {"a run is active", false, true, true, false, false, Outcome::alreadyRunning, goal, 409,
         refusal("an agent run is already active"), true},
        {"the coordinator refuses the goal", false, true, true, false, false, Outcome::invalidGoal, goal, 400,
         refusal("invalid goal"), true},
        {"any other failure", false, true, true, false, false, Outcome::other, goal, 503,
         refusal("Configure an AI provider first."), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeStart start;
        start.outcome = c.outcome;
        std::optional<AgentRunHandler::Context> context;
        if (!c.gone) {
            // A null start function stands for a missing agent service; the context itself is
            // still there, which gives a different error from an empty one.
            context = AgentRunHandler::Context{c.revealed, c.service ? start.function() : nullptr, c.playing, c.recording};
        }
        const LocalAPIReply reply = run(context, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.json, c.reply);
        EXPECT_EQ(start.calls.size(), c.started ? 1u : 0u);
    }
}

// The goal loses its outer blanks but keeps the space between its words. The limit arrives under
// its other spelling, "max_steps", and must be the same in the reply and in the call to the start.
TEST(AgentRunHandlerTest, TheRunGetsTheTrimmedGoalAndTheStepLimit) {
    FakeStart start;
    const LocalAPIReply reply =
        run(AgentRunHandler::Context{true, start.function()}, json{{"goal", "  Open Settings \n"}, {"max_steps", 5}});
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.json["maxSteps"], 5);
    ASSERT_EQ(start.calls.size(), 1u);
    EXPECT_EQ(start.calls[0], (std::pair<std::string, std::int64_t>{"Open Settings", 5}));
}

// The result lies between 1 and 32, and 12 is used when no number can be read. Fractions are cut
// before the range is applied, so 7.9 gives 7 and -0.5 gives 0, then 1. A string must be an
// integer from its first character on: "+7" counts, " 7" does not. A value too large for 64 signed
// bits falls back to 12 and is not lowered to 32, unlike 99.
TEST(AgentRunHandlerTest, StepLimits) {
    struct Case {
        json body;
        std::int64_t steps;
    };
    const std::vector<Case> cases{
        {json::object(), 12},
        {{{"maxSteps", 0}}, 1},
        {{{"maxSteps", 99}}, 32},
        {{{"maxSteps", -3}}, 1},
        {{{"maxSteps", "7"}}, 7},
        {{{"maxSteps", "+7"}}, 7},
        {{{"maxSteps", 7.9}}, 7},
        {{{"maxSteps", -0.5}}, 1},
        {{{"maxSteps", true}}, 1},
        {{{"maxSteps", false}}, 1},
        {{{"maxSteps", "seven"}}, 12},
        {{{"maxSteps", " 7"}}, 12},
        {{{"maxSteps", "+-7"}}, 12},
        {{{"maxSteps", "99999999999999999999"}}, 12},
        {{{"maxSteps", 1e300}}, 12},
        {{{"maxSteps", nullptr}}, 12},
        {{{"maxSteps", json::array({5})}}, 12},
        {{{"max_steps", 5}}, 5},
        // "maxSteps" is there, so "max_steps" is not read.
        {{{"maxSteps", "x"}, {"max_steps", 5}}, 12},
        {{{"maxSteps", 18446744073709551615ULL}}, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        EXPECT_EQ(AgentRunHandler::stepLimit(c.body), c.steps);
    }
}

}  // namespace
}  // namespace tessaray::testing
