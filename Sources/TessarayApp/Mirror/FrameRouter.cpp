#include "TessarayApp/Mirror/FrameRouter.h"

#include <charconv>
#include <cmath>

namespace tessaray {

namespace {

constexpr std::string_view separator = " \u00B7 ";

// printf's "%.0f" in the C locale. A figure that is not finite or lies outside the signed 64-bit
// range (a broken rate or window) shows as 0 rather than as "nan" or hundreds of digits.
std::string wholeFigure(double value) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(value) || value >= limit || value < -limit) value = 0;
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0);
    return std::string(buffer, result.ptr);
}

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
