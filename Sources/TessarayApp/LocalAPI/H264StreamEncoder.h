#pragma once

#include "H264KeyframeSchedule.h"
#include "H264StreamStatistics.h"
#include "Platform/Media/PixelBuffer.h"
#include "Support/Clock.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace tessaray {

class H264Compressor;
class H264Picture;
class LocalAPIFrameFanout;

// Turns capture frames into H.264 stream packets for the fan-out's H.264 subscribers. Frames are
// handed over in one slot: a frame that arrives while one waits replaces it, so a slow encode
// drops frames instead of holding up the capture queue. Two threads of the encoder's own work on
// them in turn: one converts the newest frame to the encoder's 4:2:0 picture while the other
// compresses the picture before it, so the conversion overlaps x264's work instead of adding to
// it. Two pictures go round between them. A session (compressor) is
// made for the first frame and again whenever the frame size changes; each starts with a key
// frame, and so does the frame after a key-frame request.
class H264StreamEncoder {
public:
    struct Options {
        // For the statistics line; the system clock when none.
        const Clock* clock = nullptr;
        // Where the session and statistics lines go; standard error when empty.
        std::function<void(std::string_view)> writeLine;
    };

    // The fan-out must outlive the encoder.
    explicit H264StreamEncoder(LocalAPIFrameFanout& fanout);
    H264StreamEncoder(LocalAPIFrameFanout& fanout, Options options);
    // Stops the threads; a frame still waiting is not encoded.
    ~H264StreamEncoder();
    H264StreamEncoder(const H264StreamEncoder&) = delete;
    H264StreamEncoder& operator=(const H264StreamEncoder&) = delete;

    // Any thread; returns at once.
    void encode(const PixelBuffer& frame);

private:
    // A converted frame: its size, and its picture (none when the size has no even part).
    struct Converted {
        int width = 0;
        int height = 0;
        std::unique_ptr<H264Picture> picture;
    };

    void convertFrames();
    void encodeFrames();
    void encodeOne(Converted& converted);

    LocalAPIFrameFanout& fanout_;
    const Clock& clock_;
    const std::function<void(std::string_view)> writeLine_;

    std::mutex lock_;
    std::condition_variable changed_;
    // The newest frame not yet converted.
    std::optional<PixelBuffer> slot_;
    // Pictures free for the converter (made on first use, and again at a new size).
    std::vector<std::unique_ptr<H264Picture>> freePictures_;
    // The newest picture not yet compressed.
    std::optional<Converted> converted_;
    bool stopping_ = false;

    // The compressing thread's own.
    std::unique_ptr<H264Compressor> session_;
    int lastWidth_ = 0;
    int lastHeight_ = 0;
    H264KeyframeSchedule schedule_;
    H264StreamStatistics statistics_;

    std::thread converter_;
    std::thread compressor_;
};

}  // namespace tessaray
