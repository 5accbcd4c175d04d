#pragma once

#include <cstdint>

namespace tessaray {

// Which frames of an encoding session are key frames: the first of every session, the next one
// after a request, and every 120th (frames 0, 120, 240, ...). Frames are numbered from 0 in each
// session; the number is also the frame's presentation time in 1/120 s.
class H264KeyframeSchedule {
public:
    static constexpr std::int64_t interval = 120;

    struct Frame {
        std::int64_t number = 0;
        bool keyFrame = false;
    };

    // A new session: numbering starts again and the next frame is a key frame.
    void restart();
    void request() { forceNext_ = true; }
    Frame next();

private:
    std::int64_t frameCount_ = 0;
    bool forceNext_ = true;
};

}  // namespace tessaray
