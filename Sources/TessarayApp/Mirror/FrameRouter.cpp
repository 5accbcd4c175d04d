#include "TessarayApp/Mirror/FrameRouter.h"

#include "Support/NumberText.h"

#include <utility>

namespace tessaray {

namespace {

constexpr std::string_view separator = " \u00B7 ";

}  // namespace

FrameRouter::FrameRouter(const Clock& clock) : clock_(clock) {}

bool FrameRouter::isFresh(std::uint64_t lastCaptureNs, std::uint64_t nowNs) {
    // A stamp from after `nowNs` (read on another thread a moment later) is fresh too.
    return lastCaptureNs != 0 && (nowNs < lastCaptureNs || nowNs - lastCaptureNs <= captureFreshForNs);
}

bool FrameRouter::noteCaptureFrame() {
    std::lock_guard guard(lock_);
    lastCaptureNs_ = clock_.now();
    return std::exchange(road_, Road::capture) != Road::capture;
}

FrameRouter::Road FrameRouter::road() const {
    std::lock_guard guard(lock_);
    return road_;
}

std::optional<std::uint64_t> FrameRouter::untilCaptureStale() const {
    std::lock_guard guard(lock_);
    if (road_ != Road::capture) return std::nullopt;
    const std::uint64_t now = clock_.now();
    if (!isFresh(lastCaptureNs_, now)) return 0;
    // Stale from the first nanosecond past the fresh period.
    return now < lastCaptureNs_ ? lastCaptureNs_ - now + captureFreshForNs + 1 : lastCaptureNs_ + captureFreshForNs + 1 - now;
}

bool FrameRouter::takeOverWhenStale() {
    std::lock_guard guard(lock_);
    if (road_ != Road::capture || isFresh(lastCaptureNs_, clock_.now())) return false;
    road_ = Road::engine;
    return true;
}

std::uint64_t FrameRouter::lastCaptureNs() const {
    std::lock_guard guard(lock_);
    return lastCaptureNs_;
}

FrameRouter::EngineRoute FrameRouter::routeEngineFrame() const {
    return isFresh(lastCaptureNs(), clock_.now()) ? EngineRoute::acknowledgeNow : EngineRoute::draw;
}

bool FrameRouter::takeStatusTick() {
    // The clock is read under the lock: two threads that read it first could each find the
    // interval over and both write.
    std::lock_guard guard(lock_);
    const std::uint64_t now = clock_.now();
    if (statusTicked_ && now - lastStatusTick_ < statusIntervalNs) return false;
    statusTicked_ = true;
    lastStatusTick_ = now;
    return true;
}

std::string FrameRouter::statusLine(double fps, std::string_view codec, double p95Ms, std::string_view detail) {
    std::string line = wholeFigure(fps);
    line += " fps";
    line += separator;
    line += codec;
    line += separator;
    line += "p95 ";
    line += wholeFigure(p95Ms);
    line += "ms";
    line += separator;
    line += detail;
    return line;
}

std::string FrameRouter::captureDetail(double inboundFps) { return "in " + wholeFigure(inboundFps); }

}  // namespace tessaray
