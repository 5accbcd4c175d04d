/*
 * Drives one agent run at a time: observe the screen, ask the model for one tool call, carry out
 * its actions, and let the next observation show whether they worked. start() stores a fresh
 * record and spawns the run on queue_; the record and the task handle are reached through that
 * queue. cancel() only marks the record and signals the task, and the loop notices at its own
 * checkpoints. However the loop ends, performRun turns the outcome into an Ending and finish()
 * writes it.
 */
#include "TessarayApp/Agent/PhoneAgentCoordinator.h"

#include "Platform/Text/GraphemeClusters.h"
#include "Support/OnQueue.h"
#include "Support/TextTrim.h"
#include "TessarayApp/Agent/AgentIntegrationError.h"
#include "TessarayApp/Agent/AgentNumberText.h"
#include "TessarayApp/Agent/AgentPhoneActionDecoder.h"
#include "TessarayApp/Agent/AgentUnicodeText.h"

namespace tessaray {

namespace {

constexpr std::size_t maximumGoalCharacters = 2000;
constexpr std::size_t maximumSummaryCharacters = 512;
constexpr std::size_t maximumErrorCharacters = 1024;
// Shorter names have to match exactly, since a prefix of two or three letters would fit too many
// apps.
constexpr std::size_t minimumPrefixMatchCharacters = 4;

using Level = AgentRunLog::Level;

AgentDate now() { return std::chrono::system_clock::now(); }

std::string number(std::int64_t value) { return AgentNumberText::integer(value); }

// Leaves stepLoop by exception, which performRun turns into a failed run, or a cancelled one if a
// stop was requested.
[[noreturn]] void reject(std::string detail) { throw AgentPhoneActionValidationError::invalid(std::move(detail)); }

std::string joinedDescriptions(const std::vector<AgentPhoneAction>& batch) {
    std::string line;
    for (const AgentPhoneAction& action : batch) {
        if (!line.empty()) line += ", ";
        line += action.logDescription();
    }
    return line;
}

}  // namespace

// How a run ended, before the terminal write.
struct PhoneAgentCoordinator::Ending {
    // performRun replaces the whole value both when the loop returns and when it throws.
    AgentRunStatus status = AgentRunStatus::failed;
    std::optional<std::string> summary;
    std::optional<std::string> error;
    Level level = Level::error;
    std::string message;
};

// The object has to be owned by a shared_ptr from the beginning, because startHere calls
// shared_from_this().
std::shared_ptr<PhoneAgentCoordinator> PhoneAgentCoordinator::create(
    std::shared_ptr<AgentLLMProvider> provider, AgentRunLimits limits, std::optional<AIReasoningEffort> reasoningEffortOverride,
    std::optional<std::string> reasoningPolicyLogMessage, ObservationProvider observationProvider,
    ActionExecutor actionExecutor) {
    return std::shared_ptr<PhoneAgentCoordinator>(new PhoneAgentCoordinator(
        std::move(provider), std::move(limits), reasoningEffortOverride, std::move(reasoningPolicyLogMessage),
        std::move(observationProvider), std::move(actionExecutor)));
}

PhoneAgentCoordinator::PhoneAgentCoordinator(std::shared_ptr<AgentLLMProvider> provider, AgentRunLimits limits,
                                             std::optional<AIReasoningEffort> reasoningEffortOverride,
                                             std::optional<std::string> reasoningPolicyLogMessage,
                                             ObservationProvider observationProvider, ActionExecutor actionExecutor)
    : provider_(std::move(provider)),
      observationProvider_(std::move(observationProvider)),
      actionExecutor_(std::move(actionExecutor)),
      limits_(std::move(limits)),
      reasoningEffortOverride_(reasoningEffortOverride),
      reasoningPolicyLogMessage_(std::move(reasoningPolicyLogMessage)) {}

Task<UUID> PhoneAgentCoordinator::start(std::string goal) {
    return callOnQueue(queue_, [this, goal = std::move(goal)]() mutable { return startHere(std::move(goal)); });
}

// Refuses while a run is active and only then looks at the goal. Surrounding white space is
// removed before counting, so it does not use up the 2000 characters and a blank goal is invalid.
UUID PhoneAgentCoordinator::startHere(std::string goal) {
    if (snapshot_ && snapshot_->isRunning()) throw PhoneAgentCoordinatorError(PhoneAgentCoordinatorError::Kind::alreadyRunning);
    std::string trimmed(trimWhitespaceAndNewlines(goal));
    if (trimmed.empty() || GraphemeClusters::count(trimmed) > maximumGoalCharacters)
        throw PhoneAgentCoordinatorError(PhoneAgentCoordinatorError::Kind::invalidGoal);

    const UUID id = UUID::random();
    const AgentDate stamp = now();
    AgentRunSnapshot record;
    record.id = id;
    record.goal = trimmed;
    record.createdAt = stamp;
    record.updatedAt = stamp;
    // These first entries are numbered by hand, and later ones continue at 2 or 3. They bypass the
    // log limit, which the next appendLog applies.
    record.logs.push_back(AgentRunLog{1, stamp, Level::info, AgentRunStatus::queued, 0, "Run queued"});
    if (reasoningPolicyLogMessage_)
        record.logs.push_back(AgentRunLog{2, stamp, Level::info, AgentRunStatus::queued, 0,
                                          GraphemeClusters::cut(*reasoningPolicyLogMessage_, AgentRunLog::maximumMessageCharacters)});
    // Has to happen before the spawn, because the run finds its record by id. It also replaces the
    // record of the previous run, whose id then no longer resolves.
    snapshot_ = std::move(record);
    // The task holds the coordinator strongly: a release while the run is under way must not
    // free the object that the run still works on.
    activeTask_ = spawn(queue_, runTask(shared_from_this(), id, std::move(trimmed)));
    return id;
}

// A run that ends before wait() looks it up is still found: activeTask_ is not cleared at the end,
// only replaced by the next start.
Task<AgentRunSnapshot> PhoneAgentCoordinator::run(std::string goal) {
    auto starting = start(std::move(goal));
    const UUID id = co_await std::move(starting);
    auto waiting = wait(id);
    co_return co_await std::move(waiting);
}

// Copies the task handle on the queue and awaits the copy outside that block, so a later start may
// replace activeTask_ without disturbing this wait.
Task<AgentRunSnapshot> PhoneAgentCoordinator::wait(UUID runID) {
    auto lookup = callOnQueue(queue_, [this, runID] {
        if (!snapshot_ || snapshot_->id != runID || !activeTask_)
            throw PhoneAgentCoordinatorError(PhoneAgentCoordinatorError::Kind::runNotFound);
        return *activeTask_;
    });
    const SpawnedTask<AgentRunSnapshot> task = co_await std::move(lookup);
    co_return co_await task;
}

Task<std::optional<AgentRunSnapshot>> PhoneAgentCoordinator::currentSnapshot() {
    return callOnQueue(queue_, [this] { return snapshot_; });
}

// Without an id it cancels whatever run is active; with an id it leaves any other run alone. A
// finished run is not touched.
Task<> PhoneAgentCoordinator::cancel(std::optional<UUID> runID) {
    return callOnQueue(queue_, [this, runID] {
        if (!snapshot_ || !snapshot_->isRunning()) return;
        if (runID && *runID != snapshot_->id) return;
        // Marked before the signal, so the log shows the request ahead of the run's end.
        transition(snapshot_->id, AgentRunStatus::cancelling, snapshot_->step, "Cancellation requested", Level::warning);
        if (activeTask_) activeTask_->cancel();
    });
}

// The `self` parameter lives in this coroutine's frame and keeps the coordinator alive until
// performRun, which has only a plain `this`, is done.
Task<AgentRunSnapshot> PhoneAgentCoordinator::runTask(std::shared_ptr<PhoneAgentCoordinator> self, UUID id,
                                                      std::string goal) {
    auto running = self->performRun(id, std::move(goal));
    co_return co_await std::move(running);
}

Task<AgentRunSnapshot> PhoneAgentCoordinator::performRun(UUID id, std::string goal) {
    const std::stop_token stop = co_await currentStopToken();
    Ending ending;
    std::exception_ptr failure;
    try {
        // stepLoop takes the goal by reference; it stays valid because this frame holds it until
        // the loop has been awaited.
        auto loop = stepLoop(id, goal, stop);
        ending = co_await std::move(loop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A stopped run ends cancelled whatever its last wait threw on the way out.
        std::string description = "Unknown error";
        bool cancelled = stop.stop_requested();
        try {
            // Rethrown to sort it by type. Handlers are tried in order, so the one for
            // CancellationError has to stand before the general one. It counts as cancelled even
            // if no stop was requested here; something that is not a std::exception keeps "Unknown
            // error".
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (const std::exception& error) {
            description = error.what();
        } catch (...) {
        }
        if (cancelled) {
            ending = Ending{AgentRunStatus::cancelled, std::nullopt, std::nullopt, Level::warning, "Run cancelled"};
        } else {
            // The log line is cut once more by appendLog: a description of 1024 characters plus
            // the 12 of "Run failed: " loses its last 12 there, while the error field keeps them.
            description = GraphemeClusters::cut(description, maximumErrorCharacters);
            ending = Ending{AgentRunStatus::failed, std::nullopt, description, Level::error, "Run failed: " + description};
        }
    }
    co_return finish(id, ending);
}

// Each pass makes one model call and uses up one step, including passes that end in a rejected
// completion or a changed screen. What a pass learns reaches the next one through the three locals
// below.
Task<PhoneAgentCoordinator::Ending> PhoneAgentCoordinator::stepLoop(UUID id, const std::string& goal, std::stop_token stop) {
    // A cancel can arrive during any co_await, so this is called after the waits; otherwise the
    // next transition would overwrite `cancelling` and the run would carry on.
    const auto checkCancelled = [&stop] {
        if (stop.stop_requested()) throw CancellationError();
    };
    std::vector<std::string> history;
    std::optional<std::string> expectedCheckpoint;
    // Name from the last OpenApp of the latest executed batch; it is consulted only when the model
    // claims to be done.
    std::optional<std::string> expectedApp;

    // With a limit below 1 the body never runs and the run ends at its step limit.
    for (std::int64_t step = 1; step <= limits_.maxSteps; ++step) {
        checkCancelled();
        if (step == 1)
            transition(id, AgentRunStatus::observing, step, "Capturing current screen", Level::info);
        else
            transition(id, AgentRunStatus::verifying, step, "Verifying screen after actions", Level::info);

        auto observing = observationProvider_();
        const AgentPhoneObservation observation = co_await std::move(observing);
        checkCancelled();
        // Either one is enough; with neither, the model would be planning blind.
        if (observation.text.empty() && !observation.imageDataURL)
            reject("observation contains neither text nor an image");

        transition(id, AgentRunStatus::thinking, step, "Planning safely to the next observable checkpoint", Level::info);
        auto asking = provider_->complete(
            makeRequest(limits_, reasoningEffortOverride_, goal, observation, history, expectedCheckpoint));
        const AgentChatResponse response = co_await std::move(asking);
        checkCancelled();
        // Booked before the reply is judged, so a rejected reply still counts towards tokens and
        // latency.
        record(response, id, step);

        // No call and several calls both end the run. A reply without a call whose reason is
        // "length" gets its own message, which points at the token budget as the cause.
        if (response.toolCalls.size() != 1) {
            const std::string finishReason = AgentUnicodeText::lowercased(
                trimWhitespaceAndNewlines(response.finishReason.value_or("")));
            if (response.toolCalls.empty() && finishReason == "length")
                reject("the model exhausted the " + number(limits_.maxResponseTokens) +
                       "-token response budget before completing " + phoneToolName +
                       " (finish_reason=length, completion_tokens=" + number(response.usage.completionTokens) + ")");
            reject(std::string("the model must return exactly one ") + phoneToolName + " call");
        }
        const AgentPhoneDecision decision = AgentPhoneActionDecoder::decode(response.toolCalls.front(), limits_);

        if (decision.done) {
            const auto& app = observation.foregroundApp;
            // Needs both an expected name and a reported app; if either is missing, the claim
            // stands. After opening "Maps" with "Photos" in front, the completion is refused, the
            // reason goes into the history, and expectedApp stays set for the next claim.
            if (expectedApp && app && !appIdentity(*expectedApp, *app)) {
                const std::string displayName(app->displayName ? trimWhitespaceAndNewlines(*app->displayName) : "");
                const std::string reported = displayName.empty() ? app->bundleIdentifier : displayName;
                const std::string message = "Completion rejected: expected " + *expectedApp +
                                            " in foreground, but trusted device state reports " + reported;
                transition(id, AgentRunStatus::verifying, step, message, Level::warning);
                addHistory(history, message);
                continue;
            }
            std::string summary(decision.summary ? trimWhitespaceAndNewlines(*decision.summary) : "");
            // Falls back from the decision's summary to the reply text and then to the checkpoint.
            // The checkpoint is appended only if it differs: "Alarm set" with checkpoint "Alarm is
            // on" gives "Alarm set · Verified: Alarm is on".
            if (summary.empty()) summary = response.text.empty() ? decision.checkpoint : response.text;
            if (summary != decision.checkpoint) summary += " \u00B7 Verified: " + decision.checkpoint;
            co_return Ending{AgentRunStatus::completed, GraphemeClusters::cut(summary, maximumSummaryCharacters),
                             std::nullopt, Level::info, "Goal success verified: " + decision.checkpoint};
        }

        const auto& batch = decision.actions;
        const AgentRunSnapshot* current = recordOf(id);
        const std::int64_t executed = current ? current->metrics.actionsExecuted : 0;
        // The batch is refused as a whole before any of it runs. With a limit of 50 and 48
        // executed, two more actions are allowed and three end the run.
        if (executed + static_cast<std::int64_t>(batch.size()) > limits_.maxTotalActions)
            reject("run would exceed " + number(limits_.maxTotalActions) + " total actions");

        // Written before execution, so the plan is on record even if the executor throws.
        recordPlanned(batch, id, step);
        transition(id, AgentRunStatus::acting, step,
                   "Executing " + number(static_cast<std::int64_t>(batch.size())) + "-action micro-plan", Level::info);
        // Stays empty only when the executor reports a changed screen; any other exception leaves
        // the loop and ends the run.
        std::optional<AgentActionExecutionResult> result;
        try {
            auto executing = actionExecutor_(batch);
            result = co_await std::move(executing);
        } catch (const AgentActionExecutionError&) {
            // The screen moved under the plan; nothing ran, so observe again.
        }
        if (!result) {
            transition(id, AgentRunStatus::verifying, step, "Screen changed before execution; observing again",
                       Level::warning);
            // History and expectedCheckpoint keep their values, as this batch added nothing to
            // verify. Dropping the app means a completion claimed next is not held to an earlier
            // OpenApp.
            expectedApp.reset();
            continue;
        }
        checkCancelled();
        recordExecuted(batch, id, step);

        // A batch that opens no app leaves no expectation, and in one that opens "Mail" and then
        // "Maps" the last one counts.
        expectedApp.reset();
        for (const AgentPhoneAction& action : batch)
            if (const auto* open = action.as<AgentPhoneAction::OpenApp>()) expectedApp = open->name;

        std::string entry = "Step " + number(step) + ": " + joinedDescriptions(batch) +
                            ". Expected checkpoint: " + decision.checkpoint;
        const std::string device(result->summary ? trimWhitespaceAndNewlines(*result->summary) : "");
        // Cut because history entries are sent along with each later request.
        if (!device.empty()) entry += ". Device result: " + GraphemeClusters::cut(device, maximumSummaryCharacters);
        addHistory(history, std::move(entry));
        // The next request carries this text, so the model can compare it with the new screen.
        expectedCheckpoint = decision.checkpoint;
    }
    // A changed screen reported after a cancel on the last step leaves no next step to notice
    // the cancel; the run still ends cancelled rather than at its step limit.
    checkCancelled();
    co_return Ending{AgentRunStatus::maxStepsReached, std::nullopt,
                     GraphemeClusters::cut("Maximum of " + number(limits_.maxSteps) + " reasoning steps reached",
                                           maximumErrorCharacters),
                     Level::warning, "Run stopped at its step limit"};
}

// Keeps the newest entries: with a cap of 3, a fourth entry pushes out the first. A cap below 1
// keeps none, and returning early also means the cast below never sees a negative number.
void PhoneAgentCoordinator::addHistory(std::vector<std::string>& history, std::string entry) const {
    if (limits_.maxHistoryEntries < 1) return;
    history.push_back(std::move(entry));
    const auto cap = static_cast<std::uint64_t>(limits_.maxHistoryEntries);
    if (history.size() > cap) history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(cap));
}

// The one terminal write. The step stays where the loop left it. If the record no longer belongs
// to this id, nothing is written and the current record is returned.
AgentRunSnapshot PhoneAgentCoordinator::finish(UUID id, const Ending& ending) {
    AgentRunSnapshot* record = recordOf(id);
    if (!record) return snapshot_ ? *snapshot_ : AgentRunSnapshot{};
    record->status = ending.status;
    record->summary = ending.summary;
    record->error = ending.error;
    record->updatedAt = now();
    record->appendLog(ending.level, ending.status, record->step, ending.message, limits_.maxLogEntries, now());
    return *record;
}

// Gives null for an id that is not the current one, which turns the record writers below into
// no-ops. The pointer goes into snapshot_, so fetch it again after a co_await instead of keeping
// it.
AgentRunSnapshot* PhoneAgentCoordinator::recordOf(UUID id) {
    return snapshot_ && snapshot_->id == id ? &*snapshot_ : nullptr;
}

void PhoneAgentCoordinator::record(const AgentChatResponse& response, UUID id, std::int64_t step) {
    if (AgentRunSnapshot* record = recordOf(id)) record->recordResponse(response, step, limits_.maxLogEntries, now());
}

// maxLogEntries bounds the action list as well as the log.
void PhoneAgentCoordinator::recordPlanned(const std::vector<AgentPhoneAction>& batch, UUID id, std::int64_t step) {
    if (AgentRunSnapshot* record = recordOf(id)) record->recordPlanned(batch, step, limits_.maxLogEntries, now());
}

void PhoneAgentCoordinator::recordExecuted(const std::vector<AgentPhoneAction>& batch, UUID id, std::int64_t step) {
    if (AgentRunSnapshot* record = recordOf(id)) record->recordExecuted(batch, step, limits_.maxLogEntries, now());
}

void PhoneAgentCoordinator::transition(UUID id, AgentRunStatus status, std::int64_t step, std::string_view message,
                                       Level level) {
    if (AgentRunSnapshot* record = recordOf(id))
        record->transition(status, step, message, level, limits_.maxLogEntries, now());
}

// Removes case, spaces and punctuation, so "App-Store" and "app store" compare equal as
// "appstore".
std::string PhoneAgentCoordinator::normalizedAppIdentity(std::string_view name) {
    return AgentUnicodeText::alphanumericScalars(AgentUnicodeText::lowercased(name));
}

// Compares the expected name with the display name, the whole bundle identifier and its last
// component. Equality is enough at any length; otherwise one must be a prefix of the other, with
// both at least 4 characters long. "Photo" therefore matches "Photos", while "TV" matches only
// "tv" in some spelling.
bool PhoneAgentCoordinator::appIdentity(std::string_view expected, const AgentForegroundApp& app) {
    const std::string wanted = normalizedAppIdentity(expected);
    if (wanted.empty()) return false;
    std::vector<std::string> candidates;
    if (app.displayName) candidates.push_back(*app.displayName);
    candidates.push_back(app.bundleIdentifier);
    const std::string_view bundle = app.bundleIdentifier;
    // Skips trailing dots to find the last component: in "com.example.Maps." the name ends at
    // index 15 and the dot before it is at 11, which gives "Maps". An identifier without an inner
    // dot is taken whole.
    const std::size_t end = bundle.find_last_not_of('.');
    if (end != std::string_view::npos) {
        const std::size_t dot = bundle.rfind('.', end);
        candidates.emplace_back(bundle.substr(dot == std::string_view::npos ? 0 : dot + 1, end - (dot == std::string_view::npos ? 0 : dot + 1) + 1));
    }
    const std::size_t wantedLength = GraphemeClusters::count(wanted);
    for (const std::string& candidate : candidates) {
        const std::string normalised = normalizedAppIdentity(candidate);
        // Skipped because `wanted` would start with an empty text, which identifies no app.
        if (normalised.empty()) continue;
        if (normalised == wanted) return true;
        if (wantedLength >= minimumPrefixMatchCharacters && GraphemeClusters::count(normalised) >= minimumPrefixMatchCharacters &&
            (normalised.starts_with(wanted) || wanted.starts_with(normalised)))
            return true;
    }
    return false;
}

}  // namespace tessaray
