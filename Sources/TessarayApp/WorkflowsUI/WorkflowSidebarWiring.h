#pragma once

#include "Platform/Desktop/Alerts.h"
#include "Platform/Desktop/SaveDialog.h"
#include "Platform/Desktop/Workspace.h"
#include "Support/Executor.h"
#include "TessarayApp/App/WorkflowServices.h"
#include "TessarayApp/Workflows/Workflow.h"
#include "TessarayApp/Workflows/WorkflowControl.h"
#include "TessarayApp/Workflows/WorkflowPlayer.h"
#include "TessarayApp/Workflows/WorkflowRecorder.h"
#include "TessarayApp/WorkflowsUI/PathBar.h"
#include "TessarayApp/WorkflowsUI/WorkflowLiveStrip.h"

#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaray {

// Connects the workflow bar and the timeline with the recorder, the player and the library, and
// decides who may drive the phone: a recording, a playback and an agent run exclude each other,
// and a playback holds the device action gate for its whole length. What it reports goes to the
// bar's status line, the timeline's title and the window's status chip. Main thread.
//
// A recording that could not be saved (a refused name, a full disk, a name already in the
// library that the user would not replace) is kept, and the next Record offers to save it.
class WorkflowSidebarWiring : public std::enable_shared_from_this<WorkflowSidebarWiring> {
public:
    struct Dependencies {
        // Where the start checks and the library's reloads run after the current work; it must
        // outlive the wiring.
        Executor* mainQueue = nullptr;
        std::shared_ptr<WorkflowRecorder> recorder;
        std::shared_ptr<WorkflowPlayer> player;
        // The questions before a replace or a delete, the export's dialog and the reveal of the
        // exported file; each must outlive the wiring.
        Alerts* alerts = nullptr;
        SaveDialog* saveDialog = nullptr;
        Workspace* workspace = nullptr;
        // The phone input of a playback over the controller's client; empty: the client itself.
        std::function<std::shared_ptr<WorkflowControl>(std::shared_ptr<ControlClient>)> makeControl;
        // The time of default names; empty: the system clock.
        std::function<std::chrono::system_clock::time_point()> now;
    };

    // Reloads the bar with nothing selected, empties the timeline and installs the callbacks of
    // the library, the player, the bar and the recorder, each holding the wiring weakly.
    static std::shared_ptr<WorkflowSidebarWiring> wire(PathBar* bar, WorkflowLiveStrip* strip,
                                                       WorkflowServices::Host host, Dependencies dependencies);
    ~WorkflowSidebarWiring();
    WorkflowSidebarWiring(const WorkflowSidebarWiring&) = delete;
    WorkflowSidebarWiring& operator=(const WorkflowSidebarWiring&) = delete;

    // "Workflow " and the local date and time as yyyy-MM-dd HH.mm.ss.
    static std::string defaultWorkflowName(std::chrono::system_clock::time_point now);
    // `base`, or the first of "base 2", "base 3"... that names no library file.
    static std::string unusedName(const std::string& base);

    // The recording that failed to save, while one is kept.
    const std::optional<Workflow>& keptRecording() const { return kept_; }

private:
    WorkflowSidebarWiring(PathBar* bar, WorkflowLiveStrip* strip, WorkflowServices::Host host, Dependencies dependencies);
    void install();

    void recordToggled();
    void evaluateRecordingStart();
    void startRecordingIfAllowed();
    void stopRecording();
    void offerKeptRecording();
    // Saves under `name`, asking first when that replaces a library file; keeps it otherwise.
    void saveRecording(Workflow workflow, const std::string& name);
    void keep(Workflow workflow, const std::string& reason);

    void playRequested(const std::string& name);
    void playIfAllowed(const std::string& name);
    void stopPlayback();
    void selected(const std::string& name);
    void exportWorkflow(const std::string& name);
    void deleteWorkflow(const std::string& name);
    void libraryChanged();
    // Refills the bar's list with the name field's workflow selected, the field unchanged.
    void reloadKeepingName();

    void playbackStarted(const Workflow& workflow);
    void playbackFinished(bool completed);
    void recorderChanged();

    bool viewsExist() const { return bar_ && strip_; }
    void setTimeline(std::string_view title, const std::vector<WorkflowStep>& steps,
                     std::optional<int> highlight = std::nullopt);
    void chip(const std::string& message) const;
    std::string unusedDefaultName() const;
    // Runs `work` after the current main-thread work, while the wiring and its views exist.
    void later(std::function<void(WorkflowSidebarWiring&)> work);

    QPointer<PathBar> bar_;
    QPointer<WorkflowLiveStrip> strip_;
    WorkflowServices::Host host_;
    Dependencies dependencies_;
    std::optional<Workflow> kept_;
};

}  // namespace tessaray
