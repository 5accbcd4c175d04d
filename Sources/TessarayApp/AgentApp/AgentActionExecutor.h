#pragma once

#include "Support/Executor.h"
#include "Support/Task.h"
#include "TessarayApp/Agent/AgentPhoneAction.h"
#include "TessarayApp/Agent/AgentPhoneObservation.h"
#include "TessarayApp/AgentApp/AgentAppHost.h"
#include "TessarayApp/AgentApp/AgentObservationSource.h"
#include "TessarayApp/AgentApp/AgentScreenSample.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaray {

// Runs one validated batch of the model's actions on the phone: checks that the mirror is live,
// holds the device action gate as an agent batch for the whole batch, clears manual input, asks
// the user's approval where the policy wants it, refuses to act on a screen that changed since
// the observation, sends the actions through the step executor and the gesture macros, and
// waits for the screen to settle. Callable from any task; the batch itself runs on the main
// thread, its pauses on the main executor's clock.
class AgentActionExecutor {
public:
    static constexpr std::uint64_t pollMilliseconds = 180;
    static constexpr int stableSamplesNeeded = 3;
    static constexpr std::uint64_t changedScreenMinimumMilliseconds = 720;

    AgentActionExecutor(std::shared_ptr<AgentAppHost> host, std::shared_ptr<AgentObservationSource> observations, Executor& main);

    // The settle text as the summary. Throws AgentIntegrationError, AgentActionExecutionError,
    // CancellationError (a denial among them) or the error of the action that failed.
    Task<AgentActionExecutionResult> executeAgentActionsAndSettle(std::vector<AgentPhoneAction> batch);

    // 720 ms after any tap, swipe, launch or button; 420 ms after typing; 180 ms otherwise.
    static std::uint64_t minimumWaitMilliseconds(const std::vector<AgentPhoneAction>& batch);
    // The end of the settle wait after `minimum`, from its start.
    static std::uint64_t deadlineMilliseconds(std::uint64_t minimum);

    // On the main thread. Throws only CancellationError.
    Task<std::string> waitForAgentScreenToSettle(std::optional<AgentScreenSample> before, std::uint64_t minimumMilliseconds);

private:
    Task<AgentActionExecutionResult> executeOnMain(std::vector<AgentPhoneAction> batch);
    Task<> requestAgentApprovalIfNeeded(const std::vector<AgentPhoneAction>& batch);
    Task<> executeValidatedAgentActions(const std::vector<AgentPhoneAction>& batch);
    Task<> openApp(const std::string& name, TouchMap::Mode mode);

    const std::shared_ptr<AgentAppHost> host_;
    const std::shared_ptr<AgentObservationSource> observations_;
    Executor& main_;
};

}  // namespace tessaray
