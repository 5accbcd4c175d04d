#pragma once

#include "DeviceKit/RsdSession.h"
#include "DezuzOro/LatencyWindow.h"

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
    // What the diagnostics read of the current sources.
    struct Figures {
        bool hasCapture = false;
        bool captureRunning = false;
        bool captureStalled = false;
        double captureFps = 0;
        LatencyWindow::Snapshot captureDeliveryLag;
        LatencyWindow::Snapshot readerLatency;
    };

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
    // While the screen capture's picture is shown, the engine's video rests (it decodes nothing);
    // false wakes it, and the engine asks the phone for a key picture. Holds for the readers of
    // later boots too. Any thread.
    virtual void setEngineResting(bool resting) = 0;
    // Any thread; all zero without sources.
    virtual Figures figures() const = 0;
};

}  // namespace tessaray
