/*
 * Fills in the dependencies that were left empty, makes the two sidebar widgets and joins them to
 * the recorder and the player through one wiring object. The widgets are made without a parent, so
 * the caller places them before or after handing them back for wiring. Until then the wiring is
 * null.
 */
#include "TessarayApp/WorkflowsUI/WorkflowSidebarServices.h"

#include "TessarayApp/Workflows/WorkflowTiming.h"

namespace tessaray {

WorkflowSidebarServices::WorkflowSidebarServices(WorkflowSidebarWiring::Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {
    if (!dependencies_.mainQueue) dependencies_.mainQueue = &MainExecutor::get();
    if (!dependencies_.recorder) dependencies_.recorder = WorkflowRecorder::shared().shared_from_this();
    if (!dependencies_.player) dependencies_.player = WorkflowPlayer::shared().shared_from_this();
}

WorkflowSidebarServices::~WorkflowSidebarServices() {
    // The wiring takes its callbacks off the player and the recorder when it goes.
    wiring_.reset();
    // The provider is kept outside this object, so it has to be taken out here.
    WorkflowTiming::setLatencyProvider(nullptr);
}

QWidget* WorkflowSidebarServices::makePathBar() { return new PathBar(nullptr, dependencies_.mainQueue); }

QWidget* WorkflowSidebarServices::makeWorkflowStrip() { return new WorkflowLiveStrip; }

void WorkflowSidebarServices::wireSidebar(QWidget* pathBar, QWidget* workflowStrip, Host host) {
    // A widget of another type casts to null, and the wiring then stays null.
    wiring_ = WorkflowSidebarWiring::wire(qobject_cast<PathBar*>(pathBar), qobject_cast<WorkflowLiveStrip*>(workflowStrip),
                                          std::move(host), dependencies_);
}

void WorkflowSidebarServices::setLatencyProvider(LatencyProvider provider) {
    // Wrapped in the lambda below, an empty provider would count as set and throw when called.
    if (!provider) return WorkflowTiming::setLatencyProvider(nullptr);
    WorkflowTiming::setLatencyProvider([provider = std::move(provider)] {
        const auto [p50, p95] = provider();
        return WorkflowTiming::Latency{p50, p95};
    });
}

void WorkflowSidebarServices::cancelPlayback() {
    if (const auto& task = dependencies_.player->playbackTask()) task->cancel();
}

MirrorRecorder* WorkflowSidebarServices::recorder() { return dependencies_.recorder.get(); }

}  // namespace tessaray
