#pragma once

#include "Platform/Media/PixelBuffer.h"
#include "Support/Clock.h"
#include "Support/Executor.h"
#include "TessarayApp/Mirror/MirrorStreamSink.h"

#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tessaray {

// Capture frames on their way to the local API's live streams: inline to the H.264 encoder while
// it has subscribers, and as JPEG (at most 900 pixels wide, quality 0.88) on the stream-encode
// queue while JPEG clients wait, by at most two encodes at a time. A frame that finds both busy
// waits for the first to end, and a newer frame takes its place: the JPEG streams get the frames
// in the order they came, never a backlog, and always the newest picture. A picture that repeats
// the last one goes out only as a keep-alive, at most once a second.
class MirrorStreamFeed {
public:
    static constexpr int maxJPEGWidth = 900;
    static constexpr int jpegQuality = 88;
    static constexpr int maxEncodesInFlight = 2;
    static constexpr std::uint64_t keepAliveIntervalNs = 1'000'000'000;

    // Absent queue: a user-interactive pool of its own, "tessaray.stream-encode", with two threads,
    // stopped (after the encodes in hand) when the feed goes. Absent clock: the system clock.
    explicit MirrorStreamFeed(std::shared_ptr<Executor> encodeQueue = nullptr, const Clock* clock = nullptr);
    ~MirrorStreamFeed();

    void setSink(std::shared_ptr<MirrorStreamSink> sink);

    // Whether a frame shows a new picture or the one fed before it.
    enum class Picture { changed, repeated };
    // One caller at a time: the view's frame sources take turns.
    void feed(const PixelBuffer& frame, Picture picture);

    struct Dimensions {
        int width = 0;
        int height = 0;
        bool operator==(const Dimensions&) const = default;
    };
    // The JPEG's size for a frame: scaled uniformly to 900 wide when wider, else unchanged.
    static Dimensions jpegSize(int width, int height);
    // The encodes running or posted.
    int encodesInFlight() const;

private:
    // Shared with the encodes on the queue, which may outlive the feed on a queue it does not own.
    struct EncodeState;
    struct EncodeTicket;
    // One worker on the encode queue: it encodes and pushes the waiting frames until none is left.
    static void work(EncodeTicket& ticket);
    // The frame's JPEG; none when it cannot be encoded.
    static std::optional<std::string> encode(EncodeState& state, const PixelBuffer& frame);

    std::shared_ptr<Executor> encodeQueue_;
    std::shared_ptr<ThreadedExecutor> ownQueue_;  // set when the feed made its queue itself
    mutable std::mutex sinkLock_;
    std::shared_ptr<MirrorStreamSink> sink_;
    std::shared_ptr<EncodeState> encodes_;
    const Clock& clock_;
    // feed() only.
    std::optional<std::uint64_t> lastFedNs_;
};

}  // namespace tessaray
