/*
 * Sums packets and bytes over a window of at least 2 s, then reports the averages and starts the
 * next window.
 */
#include "H264StreamStatistics.h"

#include <charconv>

namespace tessaray {
namespace {

std::string fixed(double value, int decimals) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::optional<std::string> H264StreamStatistics::count(std::size_t packetBytes) {
    const std::uint64_t now = clock_.now();
    // The first packet opens the window, so its elapsed time is 0 and no line is due.
    if (!lastLine_) lastLine_ = now;
    ++frames_;
    bytes_ += packetBytes;
    const double seconds = static_cast<double>(now - *lastLine_) / 1e9;
    if (seconds < 2.0) return std::nullopt;
    // 240 packets totalling 2,000,000 bytes in 2 s give 120.0 fps and 8000 kbps.
    std::string line = "H264StreamEncoder: " + fixed(static_cast<double>(frames_) / seconds, 1) + " fps, " +
                       fixed(static_cast<double>(bytes_) * 8.0 / seconds / 1000.0, 0) + " kbps (x264)";
    frames_ = 0;
    bytes_ = 0;
    lastLine_ = now;
    return line;
}

}  // namespace tessaray
