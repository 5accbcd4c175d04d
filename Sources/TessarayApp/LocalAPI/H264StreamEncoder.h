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

namespace tessaray {

class H264Compressor;
class LocalAPIFrameFanout;

// Turns capture frames into H.264 stream packets for the fan-out's H.264 subscribers. Frames are
// handed over in one slot and encoded on the encoder's own thread: a frame that arrives while one
// waits replaces it, so a slow encode drops frames instead of holding up the capture queue. A
// session (compressor) is made for the first frame and again whenever the frame size changes;
// each starts with a key frame, and so does the frame after a key-frame request.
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
    // Stops the thread; a frame still waiting is not encoded.
    ~H264StreamEncoder();
    H264StreamEncoder(const H264StreamEncoder&) = delete;
    H264StreamEncoder& operator=(const H264StreamEncoder&) = delete;

    // Any thread; returns at once.
    void encode(const PixelBuffer& frame);

private:
    void run();
    void encodeOne(const PixelBuffer& frame);

    LocalAPIFrameFanout& fanout_;
    const Clock& clock_;
    const std::function<void(std::string_view)> writeLine_;

    std::mutex slotLock_;
    std::condition_variable slotReady_;
    std::optional<PixelBuffer> slot_;
    bool stopping_ = false;

    // The encoder thread's own.
    std::unique_ptr<H264Compressor> session_;
    int lastWidth_ = 0;
    int lastHeight_ = 0;
    H264KeyframeSchedule schedule_;
    H264StreamStatistics statistics_;

    std::thread thread_;
};

}  // namespace tessaray
