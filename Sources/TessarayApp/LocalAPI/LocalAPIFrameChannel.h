#pragma once

#include "Support/Task.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessaray {

// The frames on their way to one stream client: a queue that keeps the newest `capacity` frames
// and drops the oldest when full, offered to from any thread and read by one task. Frames are
// shared, never copied.
class LocalAPIFrameChannel {
public:
    using Frame = std::shared_ptr<const std::string>;
    struct Item {
        Frame frame;
        // Frames were dropped between the previous item and this one.
        bool afterGap = false;
    };

    explicit LocalAPIFrameChannel(std::size_t capacity);

    void offer(Frame frame);
    // The reader gets no more frames, at once, and offers are ignored from now on.
    void finish();
    // The next frame, waiting for one; none once finished. One reader at a time.
    Task<std::optional<Item>> next();

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::deque<Frame> frames_;
    bool gap_ = false;
    bool finished_ = false;
    std::optional<Continuation<>> waiter_;
};

}  // namespace tessaray
