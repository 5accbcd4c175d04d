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

// What the common players' own tools make of a movie file: ffprobe's reading of its first video
// stream, and ffmpeg decoding all of it, stopping at the first error. Each picture is passed on at
// its own time, however close to the last: a capture's times are not a fixed rate's.
struct PlayedMovie {
    // ffprobe's exit status and what it said on standard error.
    int probeStatus = -1;
    std::string probeErrors;
    std::string codecTag;  // "hvc1"
    std::int64_t decodedFrames = 0;
    double durationSeconds = 0;
    // ffmpeg's exit status and what it said on standard error.
    int decodeStatus = -1;
    std::string decodeErrors;

    bool playsCleanly() const { return probeStatus == 0 && probeErrors.empty() && decodeStatus == 0 && decodeErrors.empty(); }
};

PlayedMovie playMovie(const std::filesystem::path& file);

// The movie's first picture as a player that follows the stream's colour tags shows it: ffmpeg's
// decoding converted to RGB, 3 bytes a pixel, rows of width × 3 bytes; empty when ffmpeg fails.
std::string firstPictureRGB(const std::filesystem::path& file);

}  // namespace tessaray::testing
