#pragma once

#include "TessarayApp/Agent/AgentRunSnapshot.h"
#include "TessarayApp/AgentApp/AgentPanelSnapshot.h"
#include "TessarayApp/Providers/AIProviderProfile.h"

#include <optional>
#include <string>

namespace tessaray {

// What the agent panel shows of the agent service: the run's record as status, detail and lines,
// and the selected provider's planning and vision modes.
namespace AgentPanelSnapshots {

// Without an agent service.
AgentPanelSnapshot unavailable();
// `run` is the service's current record, `starting` whether a start is pending, `startFailure`
// why the panel's last Run did not start (shown as a failure until a run is under way), and
// `observationPhase` what the observation under way is doing (shown while the run observes).
AgentPanelSnapshot of(const std::optional<AgentRunSnapshot>& run, bool starting, std::string providerLabel,
                      const std::optional<AIProviderProfile>& selected,
                      const std::optional<std::string>& startFailure = std::nullopt,
                      const std::optional<std::string>& observationPhase = std::nullopt);

}  // namespace AgentPanelSnapshots

}  // namespace tessaray
