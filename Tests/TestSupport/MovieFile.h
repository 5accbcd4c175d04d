#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaray::testing {

// A movie file as libavformat reads it back: its first video stream.
struct MovieFacts {
    std::string codec;         // "hevc"
    std::uint32_t codecTag = 0;  // the sample description's four characters, little-endian
    int width = 0;
    int height = 0;
    // Packets read from the stream.
    std::int64_t frames = 0;
    // The stream's duration, in seconds.
    double durationSeconds = 0;
    // Each packet's presentation time, in seconds, in file order.
    std::vector<double> presentationTimes;
};

// None when the file cannot be opened or has no video stream.
std::optional<MovieFacts> readMovie(const std::filesystem::path& file);

}  // namespace tessaray::testing
