#pragma once

#include "DezuzOro/DeviceScreenCapture.h"
#include "DezuzOro/VideoSocketReader.h"
#include "TessarayApp/App/DeliveryGate.h"
#include "TessarayApp/App/VideoSources.h"

#include <memory>
#include <mutex>
#include <string>

namespace tessaray {

// The application's two frame sources: a DeviceScreenCapture over the capture system (when there
// is one) and a VideoSocketReader on the engine's video socket, made anew for every boot and wired
// to the controller. The frame callbacks run on the sources' own threads and never own the
// controller, or its last reference could go there and destroy it off the main thread: they
// reach it through a plain pointer that stop() ends (the reader's thread is joined, the capture's
// frames pass a gate that stop() closes, waiting for a frame inside), and the controller stops
// its sources before it goes. The other callbacks hold the controller and their source weakly.
class LiveVideoSources final : public VideoSources, public std::enable_shared_from_this<LiveVideoSources> {
public:
    static std::shared_ptr<LiveVideoSources> make();
    ~LiveVideoSources() override;

    void attach(std::weak_ptr<AppDelegate> controller, std::shared_ptr<CaptureSystem> captureSystem) override;
    // Stops and forgets both old sources, then starts the capture and the reader, on the session
    // file's video socket or, without one, on the default path.
    void start(const std::optional<RsdSession>& session, std::uint64_t generation) override;
    void restartCapture() override;
    void stop() override;
    void setEngineResting(bool resting) override;
    Figures figures() const override;

    // The sources of the latest start(); null once stopped. Any thread.
    std::shared_ptr<DeviceScreenCapture> capture() const;
    std::shared_ptr<VideoSocketReader> reader() const;

private:
    LiveVideoSources() = default;
    std::shared_ptr<DeviceScreenCapture> makeCapture(const std::shared_ptr<AppDelegate>& controller,
                                                     std::shared_ptr<DeliveryGate> gate, std::uint64_t generation) const;
    std::shared_ptr<VideoSocketReader> makeReader(const std::shared_ptr<AppDelegate>& controller, std::string path,
                                                  std::uint64_t generation);

    mutable std::mutex lock_;
    std::weak_ptr<AppDelegate> controller_;
    std::shared_ptr<CaptureSystem> captureSystem_;
    std::shared_ptr<DeviceScreenCapture> capture_;
    std::shared_ptr<DeliveryGate> captureGate_;  // the frames of capture_
    std::shared_ptr<VideoSocketReader> reader_;
    bool engineResting_ = false;
};

}  // namespace tessaray
