#pragma once

#include "ControlKit/ControlForegroundAppStatus.h"
#include "Platform/Desktop/Alerts.h"
#include "Platform/Media/PixelBuffer.h"
#include "Support/Task.h"
#include "TessarayApp/Mirror/TouchMap.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaray {

class WorkflowControl;

// What the agent's observation and action execution need of the application controller and its
// mirror view. Once the controller is gone every query answers its neutral value (no frame, not
// revealed, gate refused) and every action does nothing.
class AgentAppHost {
public:
    virtual ~AgentAppHost() = default;

    // monotonicNow() of the newest screen-capture frame, 0 before the first; none once the
    // controller is gone. Any thread.
    virtual std::optional<std::uint64_t> lastCaptureNs() = 0;

    // The rest on the main thread.
    // The current connection has shown its first frame.
    virtual bool isMirrorRevealed() = 0;
    // The mirror view's newest screen-capture frame; engine frames never count.
    virtual std::optional<PixelBuffer> newestFrame() = 0;
    // The device action gate, as an agent batch.
    virtual bool beginAgentBatch() = 0;
    virtual void endAgentBatch() = 0;
    // Releases a mouse touch in progress, forgets held keys and resets the phone's keyboard.
    virtual void resetManualInput() = 0;
    virtual TouchMap::Mode touchMode() = 0;
    // The touch indicator over the mirror, at normalised picture points.
    virtual void showTap(double x, double y) = 0;
    virtual void showSwipe(double x, double y, double x1, double y1, std::int64_t durationMilliseconds) = 0;
    // Where the step executor and the gesture macros send their input.
    virtual std::shared_ptr<WorkflowControl> control() = 0;
    // The engine's foreground-app report and its app launch; both throw what the control client
    // throws.
    virtual Task<ControlForegroundAppStatus> foregroundAppStatus() = 0;
    virtual Task<> openAppDirect(std::string name) = 0;
    // A sheet on the main window; none when there is no window.
    virtual std::shared_ptr<AlertSheet> beginSheet(const Alert& alert,
                                                   std::function<void(std::optional<std::size_t>)> answered) = 0;
};

}  // namespace tessaray
