#pragma once

#include "TessarayApp/Mirror/TouchMap.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

class QWidget;

namespace tessaray {

class ControlClient;
class MirrorRecorder;

// What the workflow subsystem does for the window: the workflow bar and the live step strip of
// the sidebar's workflow tab, their wiring, the timing hook that reads the display latency, and
// the shared player's playback that the shut-down cancels. Main thread only.
class WorkflowServices {
public:
    // The controller's side, as the workflow bar's play needs it. Each hook holds the controller
    // weakly and answers false (or does nothing) once it is gone.
    struct Host {
        std::function<bool()> isAgentRunActive;
        std::function<bool()> isPhoneConnected;
        // Takes the device action gate as a workflow playback; false when the gate refuses.
        std::function<bool()> beginWorkflowPlayback;
        // Gives the playback's ownership back, when it holds one.
        std::function<void()> releaseWorkflowPlaybackLease;
        // A message on the window's status chip.
        std::function<void(const std::string&)> showStatusMessage;
        // The control client a playback drives (none: no phone to drive), and the mirror's touch
        // mode that the playback keeps.
        std::function<std::shared_ptr<ControlClient>()> control;
        std::function<TouchMap::Mode()> touchMode;
    };
    // The current display latency as (p50, p95) in milliseconds.
    using LatencyProvider = std::function<std::pair<double, double>()>;

    virtual ~WorkflowServices() = default;
    // Made once at launch, with no parent; the sidebar's workflow tab takes them.
    virtual QWidget* makePathBar() = 0;
    virtual QWidget* makeWorkflowStrip() = 0;
    // Reloads the bar's list with nothing selected, empties the strip and installs the callbacks
    // of the store, the shared player, the bar and the shared recorder.
    virtual void wireSidebar(QWidget* pathBar, QWidget* workflowStrip, Host host) = 0;
    virtual void setLatencyProvider(LatencyProvider provider) = 0;
    // Cancels the shared player's running playback, if any.
    virtual void cancelPlayback() = 0;
    // The shared recorder, as the mirror view feeds it the user's input; it lives as long as the
    // services.
    virtual MirrorRecorder* recorder() = 0;
};

}  // namespace tessaray
