/*
 * Hands out frame numbers with key-frame marks; a request honoured at frame 50 still leaves frame
 * 120 a key frame.
 */
#include "H264KeyframeSchedule.h"

#include <utility>

namespace tessaray {

void H264KeyframeSchedule::restart() {
    frameCount_ = 0;
    forceNext_ = true;
}

H264KeyframeSchedule::Frame H264KeyframeSchedule::next() {
    const std::int64_t number = frameCount_++;
    const bool forced = std::exchange(forceNext_, false);
    return {number, forced || number % interval == 0};
}

}  // namespace tessaray
