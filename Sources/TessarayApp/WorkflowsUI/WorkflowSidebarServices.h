#pragma once

#include "TessarayApp/App/WorkflowServices.h"
#include "TessarayApp/WorkflowsUI/WorkflowSidebarWiring.h"

#include <memory>

namespace tessaray {

// The application's workflow subsystem behind the window's seam: it makes the workflow bar and
// the timeline, wires them to the recorder, the player and the library, installs the display
// latency for the step timing, and stops the running playback at shut-down. Main thread.
class WorkflowSidebarServices final : public WorkflowServices {
public:
    // Empty recorder and player: the process's shared ones; no main queue: the main executor.
    explicit WorkflowSidebarServices(WorkflowSidebarWiring::Dependencies dependencies);
    ~WorkflowSidebarServices() override;

    QWidget* makePathBar() override;
    QWidget* makeWorkflowStrip() override;
    void wireSidebar(QWidget* pathBar, QWidget* workflowStrip, Host host) override;
    void setLatencyProvider(LatencyProvider provider) override;
    void cancelPlayback() override;
    MirrorRecorder* recorder() override;

    // The wiring, once wireSidebar() was given both views.
    const std::shared_ptr<WorkflowSidebarWiring>& wiring() const { return wiring_; }

private:
    WorkflowSidebarWiring::Dependencies dependencies_;
    std::shared_ptr<WorkflowSidebarWiring> wiring_;
};

}  // namespace tessaray
