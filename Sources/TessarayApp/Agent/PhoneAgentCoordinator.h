#pragma once

#include "Support/Executor.h"
#include "Support/Task.h"
#include "TessarayApp/Agent/AgentPhoneAction.h"
#include "TessarayApp/Agent/AgentPhoneObservation.h"
#include "TessarayApp/Agent/AgentRunLimits.h"
#include "TessarayApp/Agent/AgentRunSnapshot.h"
#include "TessarayApp/Agent/PhoneAgentCoordinatorError.h"
#include "TessarayApp/Providers/AgentLLMProvider.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaray {

// Runs the observe-plan-act loop for one goal at a time and keeps the run's record. It calls
// only the chat client, the observation source and the action executor it was given.
//
// Runs as an actor: every field lives on its own serial queue. The loop leaves the queue free only
// while it awaits one of its three calls, which is when cancel() and snapshot reads come in. A
// run is one spawned task on that queue that holds the coordinator until it ends.
class PhoneAgentCoordinator : public std::enable_shared_from_this<PhoneAgentCoordinator> {
public:
    using ObservationProvider = std::function<Task<AgentPhoneObservation>()>;
    using ActionExecutor = std::function<Task<AgentActionExecutionResult>(std::vector<AgentPhoneAction>)>;

    static std::shared_ptr<PhoneAgentCoordinator> create(std::shared_ptr<AgentLLMProvider> provider,
                                                         AgentRunLimits limits,
                                                         std::optional<AIReasoningEffort> reasoningEffortOverride,
                                                         std::optional<std::string> reasoningPolicyLogMessage,
                                                         ObservationProvider observationProvider,
                                                         ActionExecutor actionExecutor);

    PhoneAgentCoordinator(const PhoneAgentCoordinator&) = delete;
    PhoneAgentCoordinator& operator=(const PhoneAgentCoordinator&) = delete;

    // Records a queued run and launches it; returns its id at once. Throws
    // PhoneAgentCoordinatorError (alreadyRunning, invalidGoal), leaving the record unchanged.
    Task<UUID> start(std::string goal);
    // Starts a run and waits for its end.
    Task<AgentRunSnapshot> run(std::string goal);
    // The final record of the latest run when `runID` names it; runNotFound otherwise.
    Task<AgentRunSnapshot> wait(UUID runID);
    Task<std::optional<AgentRunSnapshot>> currentSnapshot();
    // Asks the active run to stop; no id stops whatever run is active. Another run's id, or a
    // finished run, changes nothing.
    Task<> cancel(std::optional<UUID> runID);

    // The one tool offered to the model, with its JSON Schema built from the limits.
    static AgentToolDefinition phoneTool(const AgentRunLimits& limits);
    // One step's question to the model; pure.
    static AgentChatRequest makeRequest(const AgentRunLimits& limits,
                                        const std::optional<AIReasoningEffort>& reasoningEffortOverride,
                                        const std::string& goal, const AgentPhoneObservation& observation,
                                        const std::vector<std::string>& history,
                                        const std::optional<std::string>& expectedCheckpoint);
    // Lower-cased letters, marks and digits only.
    static std::string normalizedAppIdentity(std::string_view name);
    // Whether the app the run opened is the one the phone reports in front.
    static bool appIdentity(std::string_view expected, const AgentForegroundApp& app);

private:
    struct Ending;

    PhoneAgentCoordinator(std::shared_ptr<AgentLLMProvider> provider, AgentRunLimits limits,
                          std::optional<AIReasoningEffort> reasoningEffortOverride,
                          std::optional<std::string> reasoningPolicyLogMessage, ObservationProvider observationProvider,
                          ActionExecutor actionExecutor);


    UUID startHere(std::string goal);
    static Task<AgentRunSnapshot> runTask(std::shared_ptr<PhoneAgentCoordinator> self, UUID id, std::string goal);
    Task<AgentRunSnapshot> performRun(UUID id, std::string goal);
    Task<Ending> stepLoop(UUID id, const std::string& goal, std::stop_token stop);
    AgentRunSnapshot finish(UUID id, const Ending& ending);
    void addHistory(std::vector<std::string>& history, std::string entry) const;

    // The run-record updates; each changes nothing unless `id` is the stored record's.
    void record(const AgentChatResponse& response, UUID id, std::int64_t step);
    void recordPlanned(const std::vector<AgentPhoneAction>& batch, UUID id, std::int64_t step);
    void recordExecuted(const std::vector<AgentPhoneAction>& batch, UUID id, std::int64_t step);
    void transition(UUID id, AgentRunStatus status, std::int64_t step, std::string_view message, AgentRunLog::Level level);
    AgentRunSnapshot* recordOf(UUID id);

    const std::shared_ptr<AgentLLMProvider> provider_;
    const ObservationProvider observationProvider_;
    const ActionExecutor actionExecutor_;
    const AgentRunLimits limits_;
    const std::optional<AIReasoningEffort> reasoningEffortOverride_;
    const std::optional<std::string> reasoningPolicyLogMessage_;
    // Touched on queue_ only.
    std::optional<AgentRunSnapshot> snapshot_;
    std::optional<SpawnedTask<AgentRunSnapshot>> activeTask_;
    SerialQueue queue_{"tessaray.agent-coordinator"};
};

}  // namespace tessaray
