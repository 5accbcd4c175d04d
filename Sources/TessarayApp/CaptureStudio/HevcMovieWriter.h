#pragma once

#include "Platform/Media/PixelBuffer.h"

#include <cstdint>
#include <filesystem>
#include <map>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwsContext;

namespace tessaray {

// An HEVC QuickTime movie ('hvc1', 4:2:0, BT.709) written from BGRA frames through libx265 and
// libavformat. Each picture shows at its capture time less the first picture's, so the movie plays
// at the speed it was captured. The encoder's size is fixed: a frame of another size is scaled into
// it with its aspect kept, on black. One thread at a time.
class HevcMovieWriter {
public:
    // Ticks per second of the movie's clock; 1/60 s is a whole number of them.
    static constexpr int timescale = 90'000;

    // Creates `file` as a movie of width × height (odd sides one pixel short). Throws
    // CaptureStudioError: cannotCreateWriter, cannotAddInput or cannotStart.
    HevcMovieWriter(const std::filesystem::path& file, int width, int height);
    ~HevcMovieWriter();
    HevcMovieWriter(const HevcMovieWriter&) = delete;
    HevcMovieWriter& operator=(const HevcMovieWriter&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // Encodes `frame` shown at `captureTimeNs` (monotonicNow() nanoseconds). False, and nothing
    // written, when its time does not come after the last picture's on the movie's clock. Throws
    // CaptureStudioError::writeFailed.
    bool append(const PixelBuffer& frame, std::uint64_t captureTimeNs);
    // Writes what the encoder still holds and the movie's index, and closes the file. Throws
    // CaptureStudioError::writeFailed.
    void finish();

    // Where a picture of width × height lies in an output of outputWidth × outputHeight: scaled
    // to fit with its aspect kept and centred, on even coordinates and sides.
    struct Placement {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Placement&) const = default;
    };
    static Placement placement(int width, int height, int outputWidth, int outputHeight);

private:
    void convert(const PixelBuffer& frame);
    void send(const AVFrame* picture);
    void release();

    int width_;
    int height_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFrame* picture_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* converter_ = nullptr;
    // The source geometry `converter_` was made for.
    PixelBuffer::Geometry convertedGeometry_;
    std::uint64_t firstCaptureNs_ = 0;
    std::int64_t lastPts_ = -1;
    // Each picture's duration by its time, until its packet is written: the gap since the one
    // before (1/60 s for the first), so that the last one lasts as long as its predecessors.
    std::map<std::int64_t, std::int64_t> durations_;
    bool finished_ = false;
};

}  // namespace tessaray
