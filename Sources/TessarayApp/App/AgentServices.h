#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace tessaray {

class AIPhoneAgentService;
class ControlClient;
class FrameView;

// The agent's panel as the sidebar's AI runs tab shows it.
class AgentPanelView {
public:
    virtual ~AgentPanelView() = default;
    virtual QWidget* widget() = 0;
    // No title, subtitle or close button of its own; the sidebar's material.
    virtual void useEmbeddedPresentation() = 0;
    // Polls its run snapshot while active and in a window; stops polling otherwise.
    virtual void setPresentationActive(bool active) = 0;
    // Called by the panel's close action when no run is active.
    std::function<void()> onClose;
};

// The phone agent: its service, created once the window is shown, and its panel. Main thread.
class AgentServices {
public:
    // The controller's side: the gate for action batches and the capture's freshness. Each hook
    // holds the controller weakly and answers false (or does nothing) once it is gone.
    struct Host {
        // Takes the device action gate as an agent batch; false when the gate refuses.
        std::function<bool()> beginAgentBatch;
        std::function<void()> endAgentBatch;
        // A screen-capture frame at most 999,999,999 ns old exists.
        std::function<bool()> hasFreshCapture;
        std::function<void()> showProviderSettings;
        // What the agent observes and drives. The stamp of the newest screen-capture frame on
        // the main executor's clock, 0 before the first and none once the controller is gone
        // (any thread); the rest on the main
        // thread: whether this connection has shown its first frame, the mirror view and the
        // main window (null once gone), and a status-chip message.
        std::function<std::optional<std::uint64_t>()> lastCaptureNs;
        std::function<bool()> isMirrorRevealed;
        std::function<FrameView*()> mirrorView;
        std::function<QWidget*()> window;
        std::function<void(const std::string& message)> showStatusMessage;
        // The controller's control client; it does not hold the controller.
        std::shared_ptr<ControlClient> control;
    };

    virtual ~AgentServices() = default;
    virtual std::shared_ptr<AgentPanelView> makePanel() = 0;
    // Installs the panel's configure, run, stop and snapshot callbacks.
    virtual void wirePanel(AgentPanelView& panel, Host host) = 0;
    // Creates the agent service on the shared provider runtime with the observation source and
    // the action executor.
    virtual void configure(Host host) = 0;
    virtual bool isRunActive() const = 0;
    // The agent service once configure() has made it, else none. Any thread.
    virtual std::shared_ptr<AIPhoneAgentService> service() const = 0;
};

}  // namespace tessaray
