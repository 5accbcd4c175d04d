#pragma once

#include "Platform/Capture/CaptureObservers.h"
#include "Platform/Capture/CaptureSystem.h"
#include "Platform/Desktop/LinuxCameraAuthorization.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessaray {

// The capture system of a Linux desktop with the phone simulator: its capture socket offers the
// phone's screen as an external muxed device (simulator/PROTOCOL.md, capture layer). One thread,
// "tessaray-capture.devices", keeps the device list from the simulator's pushed changes and posts
// the connected and disconnected notifications; each opened device has a reader thread,
// "tessaray-capture.input", that turns frames into pixel buffers over the shared pool and posts
// them to the session's queue. A released pixel buffer goes back to the simulator's pool. A frame
// that names the picture delivered last (a still screen) is a repeat: its buffer goes straight
// back and the picture already held is delivered again with the new time.
class SimulatorCaptureSystem final : public CaptureSystem {
public:
    struct Options {
        std::string socketPath;
        // Frames only when the screen drew a new picture, instead of at each of its refreshes;
        // a still screen's word that it still shows the last one is delivered as a repeat of it.
        bool onlyOnChange = false;
        // How often the device thread tries to reach a simulator that is not there.
        std::chrono::milliseconds retryInterval{250};
    };

    // Reaches for the simulator once before it returns, so devices already there are known
    // (and not announced as newly connected).
    explicit SimulatorCaptureSystem(Options options);
    ~SimulatorCaptureSystem() override;
    SimulatorCaptureSystem(const SimulatorCaptureSystem&) = delete;
    SimulatorCaptureSystem& operator=(const SimulatorCaptureSystem&) = delete;

    std::vector<CaptureDevice> externalDevices() override;
    std::shared_ptr<CaptureDeviceInput> openInput(const CaptureDevice& device) override;
    std::unique_ptr<CaptureSession> makeSession(std::shared_ptr<Executor> sampleQueue, SampleHandler handler) override;
    ObserverToken addObserver(CaptureNotifications notifications) override;
    void removeObserver(ObserverToken token) override;
    CameraAuthorization& cameraAuthorization() override { return authorization_; }

    // The limit on each request to the simulator.
    static constexpr std::chrono::milliseconds requestTimeout{2000};

private:
    class Input;
    class Session;
    struct Watch;

    void watchLoop();
    void setDevices(std::vector<CaptureDevice> devices);

    const Options options_;
    const std::shared_ptr<CaptureObservers> observers_;
    LinuxCameraAuthorization authorization_;
    std::mutex lock_;
    std::vector<CaptureDevice> devices_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::shared_ptr<Watch> watch_;  // the device thread's connection, to shut down
    std::thread thread_;
};

}  // namespace tessaray
