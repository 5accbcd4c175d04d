/*
 * Carries out what the agent asks of the application by forwarding to optional hooks and to the
 * mirror view they supply. An unset hook or absent view gives a neutral answer, such as no value,
 * false, portrait or no drawing; the two phone requests throw instead when there is no control
 * client. The view is looked up anew on each use, while the workflow control is obtained once, at
 * construction.
 */
#include "TessarayApp/AgentApp/ControllerAgentHost.h"

#include "ControlKit/ControlClient.h"
#include "ControlKit/ControlClientRequestError.h"
#include "TessarayApp/Mirror/FrameView.h"
#include "TessarayApp/Mirror/TouchIndicatorOverlay.h"
#include "TessarayApp/Workflows/WorkflowControl.h"

namespace tessaray {

namespace {

// The dot of an agent's tap fades like a released mouse touch.
constexpr double tapFadeSeconds = 0.15;

}  // namespace

// The parameter is moved into host_ first, so control_ has to be made from host_.control and not
// from the emptied parameter. Without a control client it stays null.
ControllerAgentHost::ControllerAgentHost(AgentServices::Host host, AlertsForWindow alertsForWindow)
    : host_(std::move(host)),
      alertsForWindow_(std::move(alertsForWindow)),
      control_(host_.control ? WorkflowControl::forClient(host_.control) : nullptr) {}

FrameView* ControllerAgentHost::view() const { return host_.mirrorView ? host_.mirrorView() : nullptr; }

std::optional<std::uint64_t> ControllerAgentHost::lastCaptureNs() {
    return host_.lastCaptureNs ? host_.lastCaptureNs() : std::nullopt;
}

bool ControllerAgentHost::isMirrorRevealed() { return host_.isMirrorRevealed && host_.isMirrorRevealed(); }

std::optional<PixelBuffer> ControllerAgentHost::newestFrame() {
    FrameView* mirror = view();
    return mirror ? mirror->lastPixelBuffer() : std::nullopt;
}

bool ControllerAgentHost::beginAgentBatch() { return host_.beginAgentBatch && host_.beginAgentBatch(); }

void ControllerAgentHost::endAgentBatch() {
    if (host_.endAgentBatch) host_.endAgentBatch();
}

// Ends the touch and the held keys the user may have on the mirror, so that they do not mix with
// the agent's input.
void ControllerAgentHost::resetManualInput() {
    FrameView* mirror = view();
    if (!mirror) return;
    mirror->cancelActiveTouch();
    mirror->resetHeldKeys();
}

TouchMap::Mode ControllerAgentHost::touchMode() {
    FrameView* mirror = view();
    return mirror ? mirror->touchMode() : TouchMap::Mode::portrait;
}

void ControllerAgentHost::showTap(double x, double y) {
    FrameView* mirror = view();
    if (!mirror) return;
    const auto point = mirror->contentPoint(x, y);
    if (!point) return;
    mirror->touchIndicator()->show(QPointF(point->x, point->y), false);
    mirror->touchIndicator()->scheduleFade(tapFadeSeconds);
}

void ControllerAgentHost::showSwipe(double x, double y, double x1, double y1, std::int64_t durationMilliseconds) {
    FrameView* mirror = view();
    if (!mirror) return;
    const auto from = mirror->contentPoint(x, y);
    const auto to = mirror->contentPoint(x1, y1);
    // Both ends must map into the view; with one missing there is no vector to draw and the swipe
    // goes unmarked. Only the indicator is affected, as no touch is sent from here.
    if (!from || !to) return;
    mirror->touchIndicator()->showVector(QPointF(from->x, from->y), QPointF(to->x, to->y),
                                         static_cast<int>(durationMilliseconds));
}

std::shared_ptr<WorkflowControl> ControllerAgentHost::control() { return control_; }

Task<ControlForegroundAppStatus> ControllerAgentHost::foregroundAppStatus() {
    if (!host_.control)
        throw ControlClientRequestError::endpointUnavailable("This phone engine does not expose foreground-app state.");
    co_return co_await host_.control->foregroundAppStatus();
}

Task<> ControllerAgentHost::openAppDirect(std::string name) {
    if (!host_.control) throw ControlClientRequestError::endpointUnavailable("The phone engine cannot be reached.");
    co_await host_.control->openAppDirect(std::move(name));
}

// Null means that no sheet was opened, for want of a window, a factory or alerts for that window.
// `answered` is then dropped uncalled, so the caller must deal with null itself.
std::shared_ptr<AlertSheet> ControllerAgentHost::beginSheet(const Alert& alert,
                                                            std::function<void(std::optional<std::size_t>)> answered) {
    QWidget* window = host_.window ? host_.window() : nullptr;
    if (!window || !alertsForWindow_) return nullptr;
    const auto alerts = alertsForWindow_(window);
    return alerts ? alerts->beginSheet(alert, std::move(answered)) : nullptr;
}

}  // namespace tessaray
