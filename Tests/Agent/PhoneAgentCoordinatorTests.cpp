/*
 * Runs PhoneAgentCoordinator against a scripted chat model, a fake observation source and a fake
 * executor, and checks the run record it leaves behind. Each step observes the screen, asks the
 * model for a plan, and either executes the planned actions or tests a claim that the goal is
 * done. Tests queue replies, screens and outcomes first, then build a coordinator and read its
 * status, logs, metrics and the requests the model received. The fakes belong to the fixture and
 * carry their queues from one run to the next within a test, so several tests install a new model
 * between runs. The cancellation tests hold a fake at its call to fix the moment a cancel arrives.
 */
#include "PhoneAgentFakes.h"

#include "TessarayApp/Agent/AIPhoneAgentService.h"
#include "TessarayApp/Providers/AgentProviderError.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {
namespace phone_agent_coordinator_tests {

using namespace tessaray::testing;

const std::string tap = R"({"op":"tap","x":0.5,"y":0.5})";

// `list` is raw JSON and `checkpoint` is pasted in unescaped, so neither may hold text that would
// break the surrounding JSON, such as a bare quote in the checkpoint.
std::string actions(const std::string& list, const std::string& checkpoint = "next screen") {
    return R"({"actions":[)" + list + R"(],"done":false,"checkpoint":")" + checkpoint + R"("})";
}

// A missing summary leaves the key out of the JSON, while a blank one keeps it; CompletionSummary
// relies on that difference. Text is not escaped here either.
std::string done(const std::string& checkpoint, const std::optional<std::string>& summary = std::nullopt) {
    return R"({"actions":[],"done":true,"checkpoint":")" + checkpoint + "\"" +
           (summary ? R"(,"summary":")" + *summary + "\"" : "") + "}";
}

std::string repeatedTaps(int count) {
    std::string list;
    // The comma goes before each element but the first, so a count of 1 gives a bare tap and a
    // count of 0 an empty list.
    for (int i = 0; i < count; ++i) list += (i ? "," : "") + tap;
    return list;
}

// Fixes the limits that the tests count against: 24 is the total action budget that
// TheActionBudgetAllowsExactlyTheLimit reaches, and `maxHistoryEntries` sets how many past steps a
// request repeats.
AgentRunLimits stepLimits(std::int64_t maxSteps, std::int64_t maxHistoryEntries = 4) {
    return AgentRunLimits(maxSteps, 3, 24, 512, 128, 2000, 2000, 8000, maxHistoryEntries, 200, 4096);
}

std::vector<std::string> messages(const AgentRunSnapshot& record) {
    std::vector<std::string> out;
    for (const auto& log : record.logs) out.push_back(log.message);
    return out;
}

class CoordinatorTest : public ::testing::Test {
protected:
    // Takes whatever `model` points at now, so a test that swaps the model must do so before
    // calling this. The observation and executor callables keep pointers to the fixture's members,
    // which therefore have to outlive the coordinator.
    std::shared_ptr<PhoneAgentCoordinator> make(AgentRunLimits limits = AIPhoneAgentService::runLimits(12),
                                                std::optional<std::string> policy = std::nullopt) {
        return PhoneAgentCoordinator::create(model, std::move(limits), std::nullopt, std::move(policy),
                                             observations.provider(), executor.executor());
    }
    // Starts the task on the `caller` queue and blocks the test thread until it finishes; an
    // exception from the task is rethrown here by get().
    template <class T>
    T await(Task<T> task) {
        return spawn(caller, std::move(task)).get();
    }
    AgentRunSnapshot runToEnd(PhoneAgentCoordinator& coordinator, const std::string& goal = "Open Notes") {
        return await(coordinator.run(goal));
    }
    // Turns a refusal into its text so that it can be compared directly. Only
    // PhoneAgentCoordinatorError is caught: another exception escapes and fails the test, and an
    // accepted start yields a marker that matches no expected message.
    std::string startError(PhoneAgentCoordinator& coordinator, const std::string& goal) {
        try {
            await(coordinator.start(goal));
        } catch (const PhoneAgentCoordinatorError& error) {
            return error.description();
        }
        return "(started)";
    }

    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    FakeObservations observations;
    FakeExecutor executor;
    SerialQueue caller{"test.coordinator-caller"};
};

// The goal is stored trimmed. The 20ms, the 12 tokens and the finish reason in the expected log
// are the defaults of replyWith, so changing those defaults changes this text. The finished record
// stays readable through currentSnapshot.
TEST_F(CoordinatorTest, CompletionOnTheFirstStepNeedsNoComparison) {
    model->add(done("Notes is open"));
    const auto coordinator = make();
    const auto record = runToEnd(*coordinator, "  Open Notes \n");
    EXPECT_EQ(record.goal, "Open Notes");
    EXPECT_EQ(record.status, AgentRunStatus::completed);
    EXPECT_EQ(record.summary, "Notes is open");
    EXPECT_EQ(record.error, std::nullopt);
    EXPECT_EQ(messages(record),
              (std::vector<std::string>{"Run queued", "Capturing current screen",
                                        "Planning safely to the next observable checkpoint",
                                        "Model responded in 20ms with 1 tool call(s) \u00B7 finish_reason=tool_calls "
                                        "\u00B7 completion_tokens=12",
                                        "Goal success verified: Notes is open"}));
    // Sequence numbers start at 1 and have no gaps.
    for (std::size_t i = 0; i < record.logs.size(); ++i) EXPECT_EQ(record.logs[i].sequence, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(record.logs.back().status, AgentRunStatus::completed);
    EXPECT_EQ(record.step, 1);
    EXPECT_EQ(await(coordinator->currentSnapshot()), record);
    EXPECT_TRUE(executor.batches().empty());
}

struct SummaryCase {
    std::optional<std::string> summary;
    std::string replyText;
    std::string expected;
};

// The summary falls back from the model's summary to the reply text to the checkpoint, with blank
// text counting as absent. The checkpoint is appended as "Verified" only when it differs from the
// chosen text, so "Notes open" is not repeated, while " All done " is trimmed and gets the suffix.
TEST_F(CoordinatorTest, CompletionSummary) {
    const SummaryCase cases[] = {
        {std::string("Notes open"), "", "Notes open"},
        {std::string(" All done "), "", "All done \u00B7 Verified: Notes open"},
        {std::nullopt, "", "Notes open"},
        {std::string("  "), "The model says so", "The model says so \u00B7 Verified: Notes open"},
    };
    for (const auto& testCase : cases) {
        model = std::make_shared<ScriptedModel>();
        model->add(replyWith({phoneCall(done("Notes open", testCase.summary))}, testCase.replyText));
        EXPECT_EQ(runToEnd(*make()).summary, testCase.expected);
    }
}

// Step 1 taps; step 2 types and opens Notes, which makes Notes the expected app. Step 3 claims
// completion while springboard is in front and is rejected, and the run goes on. Step 4 makes the
// same claim on a screen that names no foreground app, and it is accepted: only a reported app
// that differs blocks completion.
TEST_F(CoordinatorTest, StepsCarryHistoryCheckpointAndExpectedApp) {
    model->add(actions(tap, "Search field focused"));
    model->add(actions(R"({"op":"type","text":"Notes"},{"op":"open_app","name":"Notes"})", "Notes list visible"));
    model->add(done("Notes list visible"));
    model->add(done("Notes list visible"));
    observations.add({"Home", std::nullopt, std::nullopt, std::nullopt});
    observations.add({"Search", std::nullopt, std::nullopt, std::nullopt});
    observations.add({"Home again", std::nullopt, std::nullopt, AgentForegroundApp{std::nullopt, "com.apple.springboard", std::nullopt}});
    observations.add({"Notes", std::nullopt, std::nullopt, std::nullopt});
    const auto record = runToEnd(*make());

    EXPECT_EQ(record.status, AgentRunStatus::completed);
    EXPECT_EQ(record.step, 4);
    const std::string rejected =
        "Completion rejected: expected Notes in foreground, but trusted device state reports com.apple.springboard";
    const auto logs = messages(record);
    EXPECT_NE(std::find(logs.begin(), logs.end(), rejected), logs.end());
    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 4u);
    // The fourth request is the first one built after the rejection, so it shows both executed
    // steps and the rejection in its history.
    const std::string& last = requests[3].messages[1].text;
    EXPECT_NE(last.find("Expected checkpoint from the last executed micro-plan:\nNotes list visible\n"), std::string::npos);
    // Typed text appears only by its length: "Notes" becomes "type(5 characters)". Coordinates are
    // printed with three decimals.
    EXPECT_NE(last.find("Recent validated actions:\n"
                        "- Step 1: tap x=0.500 y=0.500. Expected checkpoint: Search field focused. Device result: Screen settled\n"
                        "- Step 2: type(5 characters), openApp(Notes). Expected checkpoint: Notes list visible. Device result: "
                        "Screen settled\n- " +
                        rejected + "\n\n"),
              std::string::npos)
        << last;
    // One tap plus the two actions of step 2 were executed. The record's own action list is
    // longer, so its size must not be used as the executed count.
    EXPECT_EQ(record.metrics.actionsExecuted, 3);
    EXPECT_EQ(record.actions.size(), 6u);
}

TEST_F(CoordinatorTest, ABatchWithoutOpenAppClearsTheExpectedApp) {
    const AgentForegroundApp springboard{std::nullopt, "com.apple.springboard", std::nullopt};
    model->add(actions(R"({"op":"open_app","name":"Notes"})"));
    model->add(actions(tap));
    model->add(done("done"));
    for (int i = 0; i < 3; ++i) observations.add({"s", std::nullopt, std::nullopt, springboard});
    EXPECT_EQ(runToEnd(*make()).status, AgentRunStatus::completed);
}

// Five taps leave five history entries, but the limit is 4, so the sixth request (index 5) has
// lost step 1 and still carries steps 2 to 5.
TEST_F(CoordinatorTest, HistoryKeepsTheNewestEntries) {
    for (int i = 0; i < 5; ++i) model->add(actions(tap, "c" + std::to_string(i + 1)));
    model->add(done("c5"));
    runToEnd(*make(stepLimits(12, 4)));
    const std::string sixth = model->requests().at(5).messages[1].text;
    EXPECT_EQ(sixth.find("Step 1:"), std::string::npos);
    EXPECT_NE(sixth.find("- Step 2:"), std::string::npos);
    EXPECT_NE(sixth.find("- Step 5:"), std::string::npos);
}

// The single scripted reply repeats for both runs, because the model keeps its last answer.
// Reaching the limit sets an error text but no summary, and logs a warning instead of an error.
TEST_F(CoordinatorTest, StepLimitEndings) {
    model->add(actions(tap));
    const auto single = runToEnd(*make(stepLimits(1)));
    EXPECT_EQ(single.status, AgentRunStatus::maxStepsReached);
    EXPECT_EQ(single.error, "Maximum of 1 reasoning steps reached");
    EXPECT_EQ(single.summary, std::nullopt);
    EXPECT_EQ(single.logs.back().message, "Run stopped at its step limit");
    EXPECT_EQ(single.logs.back().level, AgentRunLog::Level::warning);
    EXPECT_EQ(single.metrics.actionsExecuted, 1);

    // A changed screen on the last step uses it up.
    executor.addOutcome(nullptr);
    // The null outcome queued before this one stands for a plain success, so the error meets the
    // second batch. That batch is not counted as executed, which leaves one action, and with a
    // limit of 2 no step remains for observing again.
    executor.addOutcome(std::make_exception_ptr(AgentActionExecutionError()));
    const auto changed = runToEnd(*make(stepLimits(2)));
    EXPECT_EQ(changed.status, AgentRunStatus::maxStepsReached);
    EXPECT_EQ(changed.error, "Maximum of 2 reasoning steps reached");
    const auto logs = messages(changed);
    EXPECT_EQ(logs[logs.size() - 2], "Screen changed before execution; observing again");
    EXPECT_EQ(changed.metrics.actionsExecuted, 1);
}

// With 21 actions done, a batch of 3 brings the total to exactly 24 and the run completes. With 22
// done, the same batch would make 25, so it is refused whole: none of its taps run and the count
// stays at 22.
TEST_F(CoordinatorTest, TheActionBudgetAllowsExactlyTheLimit) {
    const std::pair<int, std::string> cases[] = {{21, ""}, {22, "Invalid phone action: run would exceed 24 total actions"}};
    for (const auto& [before, failure] : cases) {
        model = std::make_shared<ScriptedModel>();
        // Fills up in batches of three with a smaller last one: 22 becomes seven batches of 3 and
        // one of 1. Both cases use nine steps, far below the limit of 32, so the action budget
        // alone decides.
        for (int executed = 0; executed < before; executed += 3)
            model->add(actions(repeatedTaps(std::min(3, before - executed))));
        model->add(actions(repeatedTaps(3)));
        model->add(done("finished"));
        const auto record = runToEnd(*make(stepLimits(32)));
        if (failure.empty()) {
            EXPECT_EQ(record.status, AgentRunStatus::completed);
            EXPECT_EQ(record.metrics.actionsExecuted, 24);
        } else {
            EXPECT_EQ(record.status, AgentRunStatus::failed);
            EXPECT_EQ(record.error, failure);
            EXPECT_EQ(record.metrics.actionsExecuted, 22);
        }
    }
}

// `what` labels the case in a failure trace; `error` is the full text expected in the record.
struct ReplyCase {
    const char* what;
    AgentChatResponse response;
    std::string error;
};

// The message about the exhausted token budget needs both a missing call and the finish reason
// "length", which is compared after trimming and without regard to case. Two calls with that same
// finish reason get the general message. A malformed plan fails the run as well; the model is not
// asked a second time.
TEST_F(CoordinatorTest, ARunNeedsExactlyOneToolCall) {
    const ReplyCase cases[] = {
        {"no call, finish reason length", replyWith({}, "", std::string(" Length "), 4096),
         "Invalid phone action: the model exhausted the 4096-token response budget before completing "
         "perform_phone_actions (finish_reason=length, completion_tokens=4096)"},
        {"no call, finish reason stop", replyWith({}, "", std::string("stop")),
         "Invalid phone action: the model must return exactly one perform_phone_actions call"},
        {"no call, no finish reason", replyWith({}, "", std::nullopt),
         "Invalid phone action: the model must return exactly one perform_phone_actions call"},
        {"two calls, finish reason length", replyWith({phoneCall(done("a")), phoneCall(done("b"))}, "", std::string("length")),
         "Invalid phone action: the model must return exactly one perform_phone_actions call"},
        {"a decoder rejection", replyWith(actions(R"({"op":"fly"})")), "Invalid phone action: action 0: unsupported op fly"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        model = std::make_shared<ScriptedModel>();
        model->add(testCase.response);
        const auto record = runToEnd(*make());
        EXPECT_EQ(record.status, AgentRunStatus::failed);
        EXPECT_EQ(record.error, testCase.error);
        EXPECT_EQ(record.logs.back().message, "Run failed: " + testCase.error);
        EXPECT_EQ(record.logs.back().level, AgentRunLog::Level::error);
        EXPECT_EQ(model->requests().size(), 1u) << "no retry";
    }
}

// A failing model, executor or observation source ends the run with that error's own text. The
// observation failure comes last because FakeObservations never clears it: every later observation
// from this fixture would throw too.
TEST_F(CoordinatorTest, FailuresOfTheThreeCallsEndTheRun) {
    model->addFailure(std::make_exception_ptr(AgentProviderError::http(500, "boom")));
    EXPECT_EQ(runToEnd(*make()).error, "LLM HTTP 500: boom");

    model = std::make_shared<ScriptedModel>();
    model->add(actions(tap));
    executor.addOutcome(std::make_exception_ptr(AgentIntegrationError(AgentIntegrationError::Kind::deviceBusy)));
    EXPECT_EQ(runToEnd(*make()).error, "Another device action batch is already in progress.");

    observations.failWith(std::make_exception_ptr(AgentIntegrationError(AgentIntegrationError::Kind::staleCapture)));
    EXPECT_EQ(runToEnd(*make()).error, "The live iPhone capture is stale; wait for the phone’s screen capture to recover.");
}

// The check runs before the model is called, so the first run sends no request. What counts for
// the image is its presence, not its content: an empty string passes where a missing value does
// not.
TEST_F(CoordinatorTest, AnObservationWithoutTextOrImageFailsBeforeAnyRequest) {
    model->add(done("x"));
    observations.add({"", std::nullopt, std::nullopt, std::nullopt});
    const auto record = runToEnd(*make());
    EXPECT_EQ(record.error, "Invalid phone action: observation contains neither text nor an image");
    EXPECT_TRUE(model->requests().empty());

    observations.add({"", std::string(""), std::nullopt, std::nullopt});
    EXPECT_EQ(runToEnd(*make()).status, AgentRunStatus::completed) << "a present image counts, even empty";
}

// Follows one coordinator through refused starts, a cancelled run and a second run. The goal is
// trimmed before it is measured: 2000 characters between two spaces are accepted, 2001 are not,
// and a goal that is too long gets the same message as an empty one.
TEST_F(CoordinatorTest, StartRefusals) {
    const auto coordinator = make(AIPhoneAgentService::runLimits(12), std::string("Policy line"));
    EXPECT_EQ(startError(*coordinator, " \n\t "), "The agent goal must not be empty");
    EXPECT_EQ(startError(*coordinator, std::string(2001, 'g')), "The agent goal must not be empty");
    EXPECT_EQ(await(coordinator->currentSnapshot()), std::nullopt) << "a refused start stores nothing";

    // Holds the run in its first observation, so that the queued entries can be read and the run
    // is surely still active for the checks below. No model reply is queued yet, which works
    // because the run is cancelled before it asks the model.
    observations.stall.arm();
    const UUID first = await(coordinator->start(" " + std::string(2000, 'g') + " "));
    ASSERT_TRUE(observations.stall.waitHeld());
    auto queued = await(coordinator->currentSnapshot()).value();
    EXPECT_EQ(queued.goal, std::string(2000, 'g'));
    ASSERT_GE(queued.logs.size(), 2u);
    EXPECT_EQ(queued.logs[1].message, "Policy line");
    EXPECT_EQ(queued.logs[1].status, AgentRunStatus::queued);
    EXPECT_EQ(queued.logs[1].step, 0);

    // A cancel only moves the run to cancelling. Until the held observation returns, the run still
    // counts as active and blocks a new start.
    await(coordinator->cancel(first));
    EXPECT_EQ(await(coordinator->currentSnapshot())->status, AgentRunStatus::cancelling);
    EXPECT_EQ(startError(*coordinator, "again"), "A phone agent run is already active");
    observations.stall.release({"late", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(await(coordinator->wait(first)).status, AgentRunStatus::cancelled);

    model->add(done("ok"));
    // The new run gets its own id and its own log, with sequence numbers starting at 1 again.
    const UUID second = await(coordinator->start("again"));
    EXPECT_NE(second, first);
    const auto fresh = await(coordinator->wait(second));
    EXPECT_EQ(fresh.logs.front().sequence, 1);
    EXPECT_EQ(fresh.logs.front().message, "Run queued");
    EXPECT_EQ(fresh.status, AgentRunStatus::completed);

    // An earlier run's id, or any id once the run ended, changes nothing.
    await(coordinator->cancel(first));
    await(coordinator->cancel(std::nullopt));
    EXPECT_EQ(await(coordinator->currentSnapshot()), fresh);
}

// The three calls during which a run can be suspended; each has its own stall in the fakes.
enum class Wait { observation, model, executor };

// Cancels while each of the calls is under way and then lets that call succeed. The record must
// end as cancelled, with neither summary nor error, and nothing from the late result may be
// counted.
TEST_F(CoordinatorTest, CancelDuringEachWaitRecordsNothingLate) {
    for (const Wait wait : {Wait::observation, Wait::model, Wait::executor}) {
        SCOPED_TRACE(static_cast<int>(wait));
        model = std::make_shared<ScriptedModel>();
        model->add(actions(tap));
        const auto coordinator = make();
        if (wait == Wait::observation) observations.stall.arm();
        if (wait == Wait::model) model->stall.arm();
        if (wait == Wait::executor) executor.stall.arm();
        const UUID id = await(coordinator->start("Open Notes"));
        // Blocks until the run has really reached the chosen call. Cancelling straight after start
        // could hit an earlier point and test something else.
        const bool held = wait == Wait::observation ? observations.stall.waitHeld()
                          : wait == Wait::model     ? model->stall.waitHeld()
                                                    : executor.stall.waitHeld();
        ASSERT_TRUE(held);
        await(coordinator->cancel(id));
        const auto cancelling = await(coordinator->currentSnapshot()).value();
        EXPECT_EQ(cancelling.status, AgentRunStatus::cancelling);
        EXPECT_EQ(cancelling.logs.back().message, "Cancellation requested");

        // The call completes after the cancel: its result must not reach the record.
        if (wait == Wait::observation) observations.stall.release({"late", std::nullopt, std::nullopt, std::nullopt});
        if (wait == Wait::model) model->stall.release(replyWith(actions(tap)));
        if (wait == Wait::executor) executor.stall.release(AgentActionExecutionResult{std::string("settled")});
        // wait returns only after the released call has come back and the run has closed its
        // record, so the checks below see the final state.
        const auto record = await(coordinator->wait(id));
        EXPECT_EQ(record.status, AgentRunStatus::cancelled);
        EXPECT_EQ(record.summary, std::nullopt);
        EXPECT_EQ(record.error, std::nullopt);
        const auto logs = messages(record);
        ASSERT_GE(logs.size(), 2u);
        EXPECT_EQ(logs[logs.size() - 2], "Cancellation requested");
        EXPECT_EQ(logs.back(), "Run cancelled");
        EXPECT_EQ(record.metrics.actionsExecuted, 0);
        if (wait == Wait::model) {
            EXPECT_EQ(record.metrics.completionTokens, 0) << "a late reply is not booked";
        } else if (wait == Wait::observation) {
            EXPECT_TRUE(model->requests().empty());
        } else {
            // The plan was recorded before the batch was handed over, so its tap is listed,
            // although the executed count stays at 0 even when the batch reports success.
            EXPECT_EQ(record.actions.size(), 1u) << "planned, never booked as executed";
        }
        // The closing entry keeps the step at which the cancel arrived, so no further step was
        // begun.
        EXPECT_EQ(record.logs.back().step, cancelling.step);
    }
}

// Two endings compete here: the changed screen uses up the only step, which alone would give
// maxStepsReached, but the earlier cancel takes precedence. The screen change is still logged,
// between the request to cancel and the end.
TEST_F(CoordinatorTest, AChangedScreenAfterACancelOnTheLastStepStillEndsCancelled) {
    model->add(actions(tap));
    const auto coordinator = make(stepLimits(1));
    executor.stall.arm();
    const UUID id = await(coordinator->start("Open Notes"));
    ASSERT_TRUE(executor.stall.waitHeld());
    await(coordinator->cancel(id));
    executor.stall.fail(std::make_exception_ptr(AgentActionExecutionError()));
    const auto record = await(coordinator->wait(id));
    EXPECT_EQ(record.status, AgentRunStatus::cancelled);
    EXPECT_EQ(record.error, std::nullopt);
    const auto logs = messages(record);
    EXPECT_EQ(std::vector<std::string>(logs.end() - 3, logs.end()),
              (std::vector<std::string>{"Cancellation requested", "Screen changed before execution; observing again",
                                        "Run cancelled"}));
}

// `expected` is the name the plan asked to open, `app` is what the device reports, and `matches`
// is the answer wanted from appIdentity.
struct IdentityCase {
    const char* expected;
    AgentForegroundApp app;
    bool matches;
};

// A reported name may match in part, as "Mail" does in "Mailbox", but the three letters of "App"
// are too few to match "App Store". The bundle identifier has to match by its whole last part:
// "mobile notes" fits com.apple.mobilenotes, "Notes" does not. Empty parts at the end are skipped,
// so "notes.." still gives "notes". Names with nothing left after normalizing, such as "...",
// never match, not even themselves.
TEST(PhoneAgentCoordinatorIdentity, AppIdentity) {
    const IdentityCase cases[] = {
        {"Safari", {std::string("Safari"), "com.apple.mobilesafari", std::nullopt}, true},
        {"Safari", {std::nullopt, "com.apple.mobilesafari", std::nullopt}, false},
        {"Mail", {std::string("Mailbox"), "com.example.box", std::nullopt}, true},
        {"App", {std::string("App Store"), "com.apple.AppStore", std::nullopt}, false},
        {"Notes", {std::nullopt, "com.apple.mobilenotes", std::nullopt}, false},
        {"mobile notes", {std::nullopt, "com.apple.mobilenotes", std::nullopt}, true},
        {"App Store", {std::nullopt, "com.apple.AppStore", std::nullopt}, true},
        {"Caf\u00E9", {std::string("CAF\u00C9"), "x", std::nullopt}, true},
        {"Notes", {std::nullopt, "notes..", std::nullopt}, true},
        {"...", {std::string("..."), "...", std::nullopt}, false},
        {"", {std::string(""), "a", std::nullopt}, false},
    };
    for (const auto& testCase : cases)
        EXPECT_EQ(PhoneAgentCoordinator::appIdentity(testCase.expected, testCase.app), testCase.matches) << testCase.expected;
    // Normalizing lowers the case and drops dots, hyphens and spaces, but keeps digits.
    EXPECT_EQ(PhoneAgentCoordinator::normalizedAppIdentity("Com.Apple.Mobile-Notes 2"), "comapplemobilenotes2");
}

}  // namespace phone_agent_coordinator_tests
}  // namespace
}  // namespace tessaray
