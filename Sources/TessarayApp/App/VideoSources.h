#pragma once

#include "DeviceKit/RsdSession.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace tessaray {

class AppDelegate;
class CaptureSystem;

// The two roads of the phone's picture (the screen capture and the engine's video), as the boot
// starts them. Frames of a boot reveal the mirror through the controller's
// revealMirrorIfNeeded(generation) with the generation they were started for.
class VideoSources {
public:
    virtual ~VideoSources() = default;
    // The controller that the frames go to, and the capture system that the screen capture runs on
    // (absent: no screen capture, only the engine's video). The controller calls it once, when it
    // is made.
    virtual void attach(std::weak_ptr<AppDelegate> controller, std::shared_ptr<CaptureSystem> captureSystem) = 0;
    // Replaces both sources with new ones for the boot `generation`.
    virtual void start(const std::optional<RsdSession>& session, std::uint64_t generation) = 0;
    // After a wake: the screen capture stops and starts again, when there is one.
    virtual void restartCapture() = 0;
    // The engine's video reader, then the screen capture.
    virtual void stop() = 0;
    // The frames per second that the current screen capture receives; none without one. Any
    // thread.
    virtual std::optional<double> captureInboundFps() const = 0;
};

}  // namespace tessaray
