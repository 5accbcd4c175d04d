#pragma once

#include "Platform/Desktop/Beeper.h"
#include "Support/Executor.h"
#include "Support/Task.h"
#include "TessarayApp/Agent/AIPhoneAgentService.h"
#include "TessarayApp/AgentApp/AgentActionExecutor.h"
#include "TessarayApp/AgentApp/AgentObservationSource.h"
#include "TessarayApp/AgentApp/AgentPanelSnapshot.h"
#include "TessarayApp/AgentApp/ControllerAgentHost.h"
#include "TessarayApp/App/AgentServices.h"

#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tessaray {

class AgentPanel;

// The phone agent as the window reaches it: the agent panel of the sidebar's AI runs tab, its
// wiring to the agent service, and the service itself on the shared provider runtime with the
// controller's screen as its observation source and its mirror as its action executor.
// Main thread, except what the service calls.
class PhoneAgentServices final : public AgentServices, public std::enable_shared_from_this<PhoneAgentServices> {
public:
    struct Options {
        // The main thread's executor; required.
        Executor* main = nullptr;
        Beeper* beeper = nullptr;
        // Where frames are read, encoded and recognised; absent: a pool of the services' own.
        Executor* frameWorkers = nullptr;
        // Absent: message boxes on the window.
        ControllerAgentHost::AlertsForWindow alertsForWindow;
        // The text rows of a frame; absent: the shared screen OCR.
        AgentObservationSource::Recognizer recognize;
        // The service from its two bridges; absent: on the shared provider runtime and store.
        std::function<std::shared_ptr<AIPhoneAgentService>(AIPhoneAgentService::ObservationSource,
                                                           AIPhoneAgentService::ActionExecutor)>
            makeService;
        // The provider store's selection; absent: the shared store's.
        std::function<std::optional<AIProviderProfile>()> selectedProfile;
        // Whether a workflow plays or records; absent: the shared player and recorder.
        std::function<bool()> isWorkflowPlaying;
        std::function<bool()> isWorkflowRecording;
    };

    static std::shared_ptr<PhoneAgentServices> create(Options options);
    ~PhoneAgentServices() override;

    std::shared_ptr<AgentPanelView> makePanel() override;
    void wirePanel(AgentPanelView& panel, Host host) override;
    void configure(Host host) override;
    bool isRunActive() const override;

    // Absent until configure(). Any thread.
    std::shared_ptr<AIPhoneAgentService> service() const override { return service_.load(); }
    // What the panel shows now.
    Task<AgentPanelSnapshot> panelSnapshot();

    // The panel inside a handle that makePanel() gave; null for another view.
    static AgentPanel* panelOf(AgentPanelView& view);

private:
    explicit PhoneAgentServices(Options options);
    void run(AgentPanel& panel, const Host& host, const std::string& goal, std::int64_t steps);
    static Task<> startRun(std::weak_ptr<PhoneAgentServices> owner, std::shared_ptr<AIPhoneAgentService> service,
                           std::string goal, std::int64_t steps, QPointer<AgentPanel> panel,
                           std::function<void(const std::string&)> showStatusMessage);
    void setStartFailure(std::optional<std::string> failure);
    std::optional<std::string> startFailure() const;

    Options options_;
    std::unique_ptr<WorkerPool> ownWorkers_;
    std::shared_ptr<AgentObservationSource> observations_;
    std::shared_ptr<AgentActionExecutor> executor_;
    // Set on the main thread; the local API's handlers read it from theirs.
    std::atomic<std::shared_ptr<AIPhoneAgentService>> service_;
    // Why the panel's last Run did not start; its snapshots show it until the next Run.
    mutable std::mutex startFailureLock_;
    std::optional<std::string> startFailure_;
    // Where the controller's synchronous questions wait for the service.
    std::unique_ptr<SerialQueue> queries_;
};

}  // namespace tessaray
