#pragma once

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Desktop/CameraAuthorization.h"
#include "Platform/Media/PixelBuffer.h"
#include "Support/Executor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaray {

// One delivered sample. Either part may be missing: a sample without an image (an empty buffer)
// is not a frame, and a presentation time the device did not give is no basis for a lag.
struct CaptureSample {
    PixelBuffer imageBuffer;
    // monotonicNow() nanoseconds.
    std::optional<std::uint64_t> presentationTimeNs;
};

// A frame duration as a fraction of a second: value / timescale (1/60 is {1, 60}).
struct CaptureFrameDuration {
    std::int64_t value = 1;
    std::int32_t timescale = 30;
    friend bool operator==(const CaptureFrameDuration&, const CaptureFrameDuration&) = default;
};

// An opened device, ready to be a session's input.
class CaptureDeviceInput {
public:
    virtual ~CaptureDeviceInput() = default;
    virtual const CaptureDevice& device() const = 0;
    // False once the device went away (a disconnected phone).
    virtual bool deviceIsConnected() const = 0;
};

// Runs one input at a time and delivers its samples to the handler the system was given for it,
// on the session's sample queue.
class CaptureSession {
public:
    virtual ~CaptureSession() = default;
    // Removes the current input, if any, then adds `input`; false, leaving the session without an
    // input, when the session refuses it.
    virtual bool replaceInput(std::shared_ptr<CaptureDeviceInput> input) = 0;
    // Asks the input's video connection for one frame per `duration` (as its minimum and maximum
    // frame duration); false when the session has no video connection to ask.
    virtual bool setFrameDuration(CaptureFrameDuration duration) = 0;
    virtual void startRunning() = 0;
    virtual void stopRunning() = 0;
    virtual bool isRunning() const = 0;
};

// The notifications of the capture system. They run on the thread that posts them, so an
// observer moves its work to a queue of its own.
struct CaptureNotifications {
    std::function<void(const CaptureDevice&)> deviceConnected;
    std::function<void(const CaptureDevice&)> deviceDisconnected;
    std::function<void(const std::string& message)> sessionRuntimeError;
};

// The host's capture framework: device discovery, opening a device, sessions, notifications and
// the permission to capture. A real backend would wrap the platform's framework; on Linux the
// phone simulator's capture device stands in (SimulatorCaptureSystem) and tests use
// FakeCaptureSystem.
class CaptureSystem {
public:
    using SampleHandler = std::function<void(const CaptureSample&)>;
    using ObserverToken = std::uint64_t;

    virtual ~CaptureSystem() = default;
    // The external devices there now, in the system's stable order.
    virtual std::vector<CaptureDevice> externalDevices() = 0;
    // Opens `device`; throws CaptureError.
    virtual std::shared_ptr<CaptureDeviceInput> openInput(const CaptureDevice& device) = 0;
    // A new session without input; `handler` is called on `sampleQueue` for each sample.
    virtual std::unique_ptr<CaptureSession> makeSession(std::shared_ptr<Executor> sampleQueue, SampleHandler handler) = 0;
    virtual ObserverToken addObserver(CaptureNotifications notifications) = 0;
    virtual void removeObserver(ObserverToken token) = 0;
    virtual CameraAuthorization& cameraAuthorization() = 0;
};

}  // namespace tessaray
