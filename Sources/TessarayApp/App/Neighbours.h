#pragma once

#include "TessarayApp/App/AgentServices.h"
#include "TessarayApp/App/LocalAPIService.h"
#include "TessarayApp/App/ProviderSettingsService.h"
#include "TessarayApp/App/WorkflowServices.h"

#include <memory>

namespace tessaray {

// The subsystems beside the window that a build may have. One that is absent is treated as
// absent: its menu items are disabled and its sidebar tab is not offered.
struct Neighbours {
    std::shared_ptr<WorkflowServices> workflows;
    std::shared_ptr<ProviderSettingsService> providers;
    std::shared_ptr<AgentServices> agent;
    std::shared_ptr<LocalAPIService> localAPI;
    std::shared_ptr<H264StreamEncoding> h264;
};

}  // namespace tessaray
