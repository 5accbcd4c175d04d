#pragma once

#include "Platform/Capture/CaptureObservers.h"
#include "Platform/Capture/CaptureSystem.h"
#include "Platform/Desktop/FakeCameraAuthorization.h"

#include <mutex>

namespace tessaray {

// An in-process capture system for tests: the test decides which devices exist, when they come
// and go, which opens fail, and delivers each sample itself. Notifications run on the test's
// thread, as the platform's run on the poster's; samples go through each session's queue.
class FakeCaptureSystem final : public CaptureSystem {
public:
    FakeCaptureSystem();

    std::vector<CaptureDevice> externalDevices() override;
    std::shared_ptr<CaptureDeviceInput> openInput(const CaptureDevice& device) override;
    std::unique_ptr<CaptureSession> makeSession(std::shared_ptr<Executor> sampleQueue, SampleHandler handler) override;
    ObserverToken addObserver(CaptureNotifications notifications) override;
    void removeObserver(ObserverToken token) override;
    CameraAuthorization& cameraAuthorization() override { return authorization_; }

    // Starts authorised, as on Linux.
    FakeCameraAuthorization& fakeAuthorization() { return authorization_; }

    // The device list in discovery order, without notifications.
    void setDevices(std::vector<CaptureDevice> devices);
    // Appends a device and posts its connected notification.
    void connect(const CaptureDevice& device);
    // Removes the device, stops the sessions running on it and posts its disconnected
    // notification.
    void disconnect(const std::string& uniqueID);
    // The next `count` opens throw CaptureError::openFailed with `detail`.
    void failOpens(int count, std::string detail);
    // The next `count` replaceInput calls refuse the input.
    void refuseInputs(int count);
    // Stops every running session and posts the runtime-error notification.
    void postRuntimeError(const std::string& message);
    // Posts the sample to the queue of every running session; how many got it.
    int deliver(const CaptureSample& sample);

    struct Record {
        int discoveries = 0;
        std::vector<std::string> opened;  // unique IDs, in order
        int starts = 0;
        std::vector<CaptureFrameDuration> frameDurations;
    };
    Record record() const;
    // Whether any session runs now.
    bool anySessionRunning() const;

private:
    class Input;
    class Session;
    struct State;

    std::shared_ptr<State> state_;
    FakeCameraAuthorization authorization_;
};

}  // namespace tessaray
