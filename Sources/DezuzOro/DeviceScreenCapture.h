#pragma once

#include "LatencyWindow.h"
#include "Platform/Capture/CaptureSystem.h"
#include "Platform/Media/PixelBuffer.h"
#include "Support/Clock.h"
#include "Support/Executor.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// The application's first frame source: finds the phone's screen among the external capture
// devices (the first with muxed media), runs a capture session on it, hands every frame to
// `onFrame`, measures delivery lag and the inbound rate, and watches the session: one that stops,
// or that delivers nothing for more than 3 s after a first frame, is attached again on its own.
class DeviceScreenCapture : public std::enable_shared_from_this<DeviceScreenCapture> {
public:
    struct Dependencies {
        std::shared_ptr<CaptureSystem> system;
        // Defaults: serial queues "tessaray-capture.frames" (user-interactive) and
        // "tessaray-capture.control" (user-initiated), MainExecutor::get(), the system clock,
        // sleeping the calling thread, and standard error.
        std::shared_ptr<Executor> frameQueue;
        std::shared_ptr<Executor> controlQueue;
        Executor* mainQueue = nullptr;
        const Clock* clock = nullptr;
        std::function<void(Nanoseconds)> sleep;
        std::function<void(std::string_view)> log;
    };

    static std::shared_ptr<DeviceScreenCapture> make(Dependencies dependencies);
    ~DeviceScreenCapture();
    DeviceScreenCapture(const DeviceScreenCapture&) = delete;
    DeviceScreenCapture& operator=(const DeviceScreenCapture&) = delete;

    // Begins capturing and watching; on a new or stopped capture.
    void start();
    // Ends watching and stops the session; start() may follow.
    void stop();
    bool isRunning() const;

    // Called on the frame queue with each frame.
    void setOnFrame(std::function<void(const PixelBuffer&)> callback);
    // Called on the main queue after each successful attach, with the device's name.
    void setOnActive(std::function<void(const std::string&)> callback);
    // Called on the main queue when a stall is first detected.
    void setOnStalled(std::function<void()> callback);
    // Called on the main queue after a successful attach that follows a stall.
    void setOnRecovered(std::function<void(const std::string&)> callback);
    // Called on the main queue when the device being captured goes away: the phone is gone, at
    // once, before any stall could tell.
    void setOnDeviceGone(std::function<void()> callback);

    LatencyWindow& deliveryLag() { return deliveryLag_; }
    std::uint64_t framesReceived() const { return framesReceived_.load(); }
    std::string deviceName() const;
    bool isStalled() const { return isStalled_.load(); }
    // Frames a second over the last whole second; while no frame comes, the rate of those that
    // came since, so a capture that goes quiet shows its rate falling instead of the last one.
    double inboundFps() const;

    // The frame rate the capture asks for: TESSARAY_CAPTURE_FPS (1..240, larger values give 240),
    // else 60 when the stored setting is exactly 60, else 120. Read at every attach.
    static int captureFPS();
    // The first external device with muxed media, searching `attempts` times 0.1 s apart.
    static std::optional<CaptureDevice> findScreenDevice(CaptureSystem& system, int attempts,
                                                         const std::function<void(Nanoseconds)>& sleep);
    // Whether the phone's screen device is there (5 attempts).
    static bool isAvailable(CaptureSystem& system);

    static constexpr int attachSearchAttempts = 15;
    static constexpr Nanoseconds searchPause{50'000'000};
    static constexpr Nanoseconds watchdogInterval{2'000'000'000};
    static constexpr std::uint64_t stallLimitNs = 3'000'000'000;
    // The span over which the inbound frame rate is counted.
    static constexpr std::uint64_t inboundWindowNs = 1'000'000'000;

private:
    explicit DeviceScreenCapture(Dependencies dependencies);
    void attach(bool force);
    void attachBody(bool force);
    // The control queue's answer to a device's disconnection.
    void deviceDisconnected(const std::string& uniqueID);
    // Runs the callback `member` names on the main queue, if it is set then.
    void tellMain(std::function<void()> DeviceScreenCapture::*member);
    void scheduleWatchdog(std::uint64_t generation, std::uint64_t deadline);
    void watchdogTick(std::uint64_t generation, std::uint64_t deadline);
    void deliver(const CaptureSample& sample);
    void debugDevices(std::string_view tag);
    void say(std::string_view line) const;

    Dependencies deps_;
    std::shared_ptr<CaptureSession> session_;  // shared with the stop posted to the control queue

    mutable std::mutex callbackLock_;
    std::function<void(const PixelBuffer&)> onFrame_;
    std::function<void(const std::string&)> onActive_;
    std::function<void()> onStalled_;
    std::function<void(const std::string&)> onRecovered_;
    std::function<void()> onDeviceGone_;

    LatencyWindow deliveryLag_{512};
    std::atomic<std::uint64_t> framesReceived_{0};
    mutable std::mutex nameLock_;
    std::string deviceName_ = "-";
    std::atomic<bool> isStalled_{false};
    std::atomic<bool> stopped_{false};
    // Control queue only.
    bool attaching_ = false;
    std::shared_ptr<CaptureDeviceInput> currentInput_;
    // The device of the last successful attach, until it goes. Control queue only.
    std::string attachedID_;

    // The observer token and the watchdog, written by start() and stop() on the caller's thread.
    std::mutex watchLock_;
    std::optional<CaptureSystem::ObserverToken> observer_;
    Cancellable watchdog_;
    std::uint64_t watchdogGeneration_ = 0;

    mutable std::mutex frameClock_;
    std::uint64_t lastFrameNs_ = 0;
    std::uint64_t inboundWindowStart_ = 0;
    std::uint64_t inboundWindowCount_ = 0;
    double inboundFps_ = 0;
    // The rate the log last told, and when: it is told again when it moves by a tenth, else once
    // a minute, so that a steady phone does not fill the log with a line a second.
    std::optional<double> inboundSaid_;
    std::uint64_t inboundSaidNs_ = 0;
};

}  // namespace tessaray
