#pragma once

#include "Platform/Media/PixelBuffer.h"
#include "Support/Executor.h"
#include "TessarayApp/Mirror/MirrorStreamSink.h"

#include <memory>
#include <mutex>

namespace tessaray {

// Capture frames on their way to the local API's live streams: inline to the H.264 encoder while
// it has subscribers, and as JPEG (at most 900 pixels wide, quality 0.88) on the stream-encode
// queue while JPEG clients wait, with at most two encodes in flight; frames beyond that are
// skipped for JPEG only.
class MirrorStreamFeed {
public:
    static constexpr int maxJPEGWidth = 900;
    static constexpr int jpegQuality = 88;
    static constexpr int maxEncodesInFlight = 2;

    // Absent queue: a user-interactive pool of its own, "tessaray.stream-encode", with two threads,
    // stopped (after the encodes in hand) when the feed goes.
    explicit MirrorStreamFeed(std::shared_ptr<Executor> encodeQueue = nullptr);
    ~MirrorStreamFeed();

    void setSink(std::shared_ptr<MirrorStreamSink> sink);
    // The capture's frame queue.
    void feed(const PixelBuffer& frame);

    struct Dimensions {
        int width = 0;
        int height = 0;
        bool operator==(const Dimensions&) const = default;
    };
    // The JPEG's size for a frame: scaled uniformly to 900 wide when wider, else unchanged.
    static Dimensions jpegSize(int width, int height);
    int encodesInFlight() const;

private:
    // Shared with the encodes on the queue, which may outlive the feed on a queue it does not own.
    struct EncodeState;
    struct EncodeTicket;
    static void encode(EncodeState& state, MirrorStreamSink& sink, const PixelBuffer& frame);

    std::shared_ptr<Executor> encodeQueue_;
    std::shared_ptr<ThreadedExecutor> ownQueue_;  // set when the feed made its queue itself
    mutable std::mutex sinkLock_;
    std::shared_ptr<MirrorStreamSink> sink_;
    std::shared_ptr<EncodeState> encodes_;
};

}  // namespace tessaray
