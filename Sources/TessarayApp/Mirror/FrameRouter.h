#pragma once

#include "Support/Clock.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// The controller's decisions on the two frame sources: whether an engine frame is drawn or only
// acknowledged (a fresh screen capture has priority), and when the status line may be written
// again. Any thread.
class FrameRouter {
public:
    // A capture frame counts as fresh while it is under 2 s old.
    static constexpr std::uint64_t captureFreshForNs = 1'999'999'999;
    static constexpr std::uint64_t statusIntervalNs = 250'000'000;

    explicit FrameRouter(const Clock& clock);

    // A capture frame of `lastCaptureNs` (0: none yet) is fresh at `nowNs`.
    static bool isFresh(std::uint64_t lastCaptureNs, std::uint64_t nowNs);

    // A capture frame arrived now. True when the capture road takes over with it: the outputs
    // follow the capture from here on, and the engine may rest.
    bool noteCaptureFrame();
    std::uint64_t lastCaptureNs() const;

    // The road the phone's picture takes to the window and every output: the engine's until the
    // first capture frame, the capture's while its frames are fresh, the engine's again once the
    // capture goes stale.
    enum class Road { engine, capture };
    Road road() const;
    // On the capture road: the nanoseconds until its newest frame goes stale (0: it is stale
    // now). None on the engine road.
    std::optional<std::uint64_t> untilCaptureStale() const;
    // On the capture road with a stale capture, the engine road takes over: true.
    bool takeOverWhenStale();

    enum class EngineRoute { acknowledgeNow, draw };
    // While the capture is fresh an engine frame is only acknowledged.
    EngineRoute routeEngineFrame() const;

    // True, and the interval starts again, when the last status write is at least 0.25 s old.
    bool takeStatusTick();

    // "%.0f fps · %@ · p95 %.0fms · %@"; a figure that is not finite shows as 0.
    static std::string statusLine(double fps, std::string_view codec, double p95Ms, std::string_view detail);
    // "in %.0f" of the capture's inbound frame rate.
    static std::string captureDetail(double inboundFps);

private:
    const Clock& clock_;
    mutable std::mutex lock_;
    std::uint64_t lastCaptureNs_ = 0;
    Road road_ = Road::engine;
    std::uint64_t lastStatusTick_ = 0;
    bool statusTicked_ = false;
};

}  // namespace tessaray
