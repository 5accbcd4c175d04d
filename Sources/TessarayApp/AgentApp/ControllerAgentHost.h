/*
 * Declares the adapter through which the agent reaches the application: calls are answered from
 * the host's hooks, from the mirror view or control client they give, or from the window's alerts.
 * Its members are fixed at construction, so a different set of hooks calls for a new object.
 */
#pragma once

#include "Platform/Desktop/Alerts.h"
#include "TessarayApp/AgentApp/AgentAppHost.h"
#include "TessarayApp/App/AgentServices.h"

#include <functional>
#include <memory>

class QWidget;

namespace tessaray {

// The agent's host on the application controller's hooks and its mirror view.
class ControllerAgentHost final : public AgentAppHost {
public:
    // The alerts that carry sheets on a window.
    using AlertsForWindow = std::function<std::shared_ptr<Alerts>(QWidget* window)>;

    ControllerAgentHost(AgentServices::Host host, AlertsForWindow alertsForWindow);

    std::optional<std::uint64_t> lastCaptureNs() override;
    bool isMirrorRevealed() override;
    std::optional<PixelBuffer> newestFrame() override;
    bool beginAgentBatch() override;
    void endAgentBatch() override;
    void resetManualInput() override;
    TouchMap::Mode touchMode() override;
    void showTap(double x, double y) override;
    void showSwipe(double x, double y, double x1, double y1, std::int64_t durationMilliseconds) override;
    std::shared_ptr<WorkflowControl> control() override;
    Task<ControlForegroundAppStatus> foregroundAppStatus() override;
    Task<> openAppDirect(std::string name) override;
    std::shared_ptr<AlertSheet> beginSheet(const Alert& alert,
                                           std::function<void(std::optional<std::size_t>)> answered) override;

private:
    // Null when the hook is unset or returns no view, so callers check it before use.
    FrameView* view() const;

    const AgentServices::Host host_;
    const AlertsForWindow alertsForWindow_;
    // Initialised from host_, so it must stay declared after it. Null without a control client.
    const std::shared_ptr<WorkflowControl> control_;
};

}  // namespace tessaray
