#include "TessarayApp/Mirror/FrameRouter.h"

#include "Support/NumberText.h"

namespace tessaray {

namespace {

constexpr std::string_view separator = " \u00B7 ";

}  // namespace

FrameRouter::FrameRouter(const Clock& clock) : clock_(clock) {}

bool FrameRouter::isFresh(std::uint64_t lastCaptureNs, std::uint64_t nowNs) {
    // A stamp from after `nowNs` (read on another thread a moment later) is fresh too.
    return lastCaptureNs != 0 && (nowNs < lastCaptureNs || nowNs - lastCaptureNs <= captureFreshForNs);
}

void FrameRouter::noteCaptureFrame() {
    std::lock_guard guard(lock_);
    lastCaptureNs_ = clock_.now();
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
