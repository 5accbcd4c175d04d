#pragma once

#include "DezuzOro/DeviceScreenCapture.h"
#include "DezuzOro/VideoSocketReader.h"
#include "TessarayApp/App/VideoSources.h"

#include <memory>
#include <mutex>
#include <string>

namespace tessaray {

// The application's two frame sources: a DeviceScreenCapture over the capture system (when there
// is one) and a VideoSocketReader on the engine's video socket, made anew for every boot and wired
// to the controller. Every callback holds the controller and its source weakly.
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

    // The sources of the latest start(); null once stopped. Any thread.
    std::shared_ptr<DeviceScreenCapture> capture() const;
    std::shared_ptr<VideoSocketReader> reader() const;

private:
    LiveVideoSources() = default;
    std::shared_ptr<DeviceScreenCapture> makeCapture(const std::shared_ptr<AppDelegate>& controller,
                                                     std::uint64_t generation) const;
    std::shared_ptr<VideoSocketReader> makeReader(const std::shared_ptr<AppDelegate>& controller, std::string path,
                                                  std::uint64_t generation);

    mutable std::mutex lock_;
    std::weak_ptr<AppDelegate> controller_;
    std::shared_ptr<CaptureSystem> captureSystem_;
    std::shared_ptr<DeviceScreenCapture> capture_;
    std::shared_ptr<VideoSocketReader> reader_;
};

}  // namespace tessaray
