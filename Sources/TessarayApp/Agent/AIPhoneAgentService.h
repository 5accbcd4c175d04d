#pragma once

#include "Support/Executor.h"
#include "Support/Task.h"
#include "TessarayApp/Agent/PhoneAgentCoordinator.h"
#include "TessarayApp/Providers/AIProviderProfile.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaray {

class AIProviderRuntimeService;
class AIProviderStore;

// The application's one entry to the phone agent: starts a run with the provider selected at
// that moment, cancels it, and reports the run's record, whether a start is pending and which
// provider to show. Runs as an actor on its own serial queue; a start token keeps racing starts
// and cancels consistent, since every await inside a start lets other calls in.
class AIPhoneAgentService {
public:
    // The selected provider as a run uses it.
    struct ResolvedProvider {
        AIProviderProfile profile;
        std::string model;
        std::shared_ptr<AgentLLMProvider> provider;
    };
    using ProviderResolver = std::function<Task<ResolvedProvider>()>;
    using SelectedProfileReader = std::function<std::optional<AIProviderProfile>()>;
    using ObservationSource = std::function<Task<AgentPhoneObservation>(bool includeScreenshot)>;
    using ActionExecutor = PhoneAgentCoordinator::ActionExecutor;

    static constexpr const char* lmStudioReasoningPolicy =
        "LM Studio agent reasoning is forced off for lower latency and to preserve the tool-call token budget; chat "
        "settings are unchanged.";

    // Resolves through the runtime (never forced; it must outlive the service) and labels from
    // the store's selection. The screen-text recogniser is loaded when the first start is asked
    // for, on a worker of its own, while the provider is resolved: a program that never runs the
    // agent never loads it, so it neither competes with the start-up nor holds up the quit.
    AIPhoneAgentService(AIProviderRuntimeService& providerRuntime, std::shared_ptr<AIProviderStore> store,
                        ObservationSource observationSource, ActionExecutor actionExecutor);
    // `preload`, when given, runs once on the service's loading worker when the first start is
    // asked for: what the observation source would otherwise load on its first call.
    AIPhoneAgentService(ProviderResolver resolveProvider, SelectedProfileReader selectedProfile,
                        ObservationSource observationSource, ActionExecutor actionExecutor,
                        std::function<void()> preload = {});

    // The new run's id. Throws PhoneAgentCoordinatorError (alreadyRunning, invalidGoal), the
    // provider runtime's errors, or CancellationError for a start overtaken by a cancel or by a
    // later start.
    Task<UUID> start(std::string goal, std::int64_t maxSteps);
    Task<std::optional<AgentRunSnapshot>> snapshot();
    Task<bool> isStarting();
    // The current run's record after the request, or none; runNotFound for an id that matches
    // no run.
    Task<std::optional<AgentRunSnapshot>> cancel(std::optional<UUID> runID);
    Task<std::string> currentProviderLabel();

    // Every run's limits: the steps clamped into 1...32, the rest fixed.
    static AgentRunLimits runLimits(std::int64_t maxSteps);

private:
    Task<UUID> startHere(std::string goal, std::int64_t maxSteps);
    Task<std::optional<AgentRunSnapshot>> cancelHere(std::optional<UUID> runID);
    Task<std::optional<AgentRunSnapshot>> snapshotHere();
    Task<std::string> labelHere();

    const ProviderResolver resolveProvider_;
    const SelectedProfileReader selectedProfile_;
    const ObservationSource observationSource_;
    const ActionExecutor actionExecutor_;
    std::function<void()> preload_;
    std::atomic<bool> preloadAsked_{false};
    // Touched on queue_ only.
    std::shared_ptr<PhoneAgentCoordinator> coordinator_;
    std::string providerLabel_ = "Not configured";
    std::optional<UUID> startToken_;
    SerialQueue queue_{"tessaray.agent-service"};
    // Last, so that it is stopped (a load in progress finished) before anything else goes.
    SerialQueue loader_{"tessaray.agent-preload", QueuePriority::utility};
};

}  // namespace tessaray
