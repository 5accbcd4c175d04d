#include "TessarayApp/Mirror/MirrorStreamFeed.h"

#include "Platform/Imaging/ImagePlane.h"
#include "Platform/Imaging/JpegEncoder.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <vector>

namespace tessaray {

namespace {

// An encoder (with its working memory) serves one thread at a time; each running encode borrows one.
struct Coders {
    JpegEncoder encoder;
};

}  // namespace

struct MirrorStreamFeed::EncodeState {
    std::atomic<int> inFlight{0};
    std::mutex lock;
    std::condition_variable drained;
    std::vector<std::unique_ptr<Coders>> idleCoders;  // under `lock`

    std::unique_ptr<Coders> borrowCoders() {
        {
            std::lock_guard guard(lock);
            if (!idleCoders.empty()) {
                auto coders = std::move(idleCoders.back());
                idleCoders.pop_back();
                return coders;
            }
        }
        return std::make_unique<Coders>();
    }

    void returnCoders(std::unique_ptr<Coders> coders) {
        std::lock_guard guard(lock);
        idleCoders.push_back(std::move(coders));
    }

    void finishEncode() {
        if (inFlight.fetch_sub(1) != 1) return;
        // Under the lock, so that a feed waiting for the last encode cannot miss the wake-up.
        std::lock_guard guard(lock);
        drained.notify_all();
    }
};

// One accepted encode: its count goes when the ticket goes.
struct MirrorStreamFeed::EncodeTicket {
    explicit EncodeTicket(std::shared_ptr<EncodeState> encodes) : state(std::move(encodes)) {}
    EncodeTicket(const EncodeTicket&) = delete;
    EncodeTicket& operator=(const EncodeTicket&) = delete;
    ~EncodeTicket() { state->finishEncode(); }
    std::shared_ptr<EncodeState> state;
};

MirrorStreamFeed::MirrorStreamFeed(std::shared_ptr<Executor> encodeQueue, const Clock* clock)
    : encodeQueue_(std::move(encodeQueue)),
      encodes_(std::make_shared<EncodeState>()),
      clock_(clock ? *clock : SystemClock::shared()) {
    if (!encodeQueue_) {
        ownQueue_ = std::make_shared<WorkerPool>("tessaray.stream-encode", maxEncodesInFlight,
                                                 QueuePriority::userInteractive);
        encodeQueue_ = ownQueue_;
    }
}

MirrorStreamFeed::~MirrorStreamFeed() {
    if (!ownQueue_) return;
    // The encodes already accepted still reach their subscribers; then the pool stops.
    {
        std::unique_lock guard(encodes_->lock);
        encodes_->drained.wait(guard, [this] { return encodes_->inFlight.load() == 0; });
    }
    ownQueue_->shutdown();
}

void MirrorStreamFeed::setSink(std::shared_ptr<MirrorStreamSink> sink) {
    std::lock_guard guard(sinkLock_);
    sink_ = std::move(sink);
}

int MirrorStreamFeed::encodesInFlight() const { return encodes_->inFlight.load(); }

MirrorStreamFeed::Dimensions MirrorStreamFeed::jpegSize(int width, int height) {
    if (width <= maxJPEGWidth) return {width, height};
    const auto scaled = (static_cast<long long>(height) * maxJPEGWidth + width / 2) / width;
    return {maxJPEGWidth, scaled < 1 ? 1 : static_cast<int>(scaled)};
}

void MirrorStreamFeed::feed(const PixelBuffer& frame, Picture picture) {
    std::shared_ptr<MirrorStreamSink> sink;
    {
        std::lock_guard guard(sinkLock_);
        sink = sink_;
    }
    if (!sink || !frame) return;
    const std::uint64_t now = clock_.now();
    const bool keepAlive = !lastFedNs_ || now < *lastFedNs_ || now - *lastFedNs_ >= keepAliveIntervalNs;
    const bool toAll = picture == Picture::changed || keepAlive;
    if (!toAll && !jpegBehind_) return;
    if (toAll) {
        lastFedNs_ = now;
        // The H.264 encoder keeps the newest frame it was given, so it never misses a change.
        if (sink->hasH264Subscribers()) sink->encodeH264(frame);
    }
    jpegBehind_ = false;
    if (!sink->hasFrameSubscribers()) return;
    if (encodes_->inFlight.fetch_add(1) + 1 > maxEncodesInFlight) {
        encodes_->finishEncode();
        jpegBehind_ = true;
        return;
    }
    // The count goes down when the work goes, after its push, or unrun when the queue drops it, so
    // a queue that shut down cannot keep the JPEG streams at the limit for good.
    auto ticket = std::make_shared<EncodeTicket>(encodes_);
    encodeQueue_->post([ticket = std::move(ticket), sink = std::move(sink), frame] { encode(*ticket->state, *sink, frame); });
}

void MirrorStreamFeed::encode(EncodeState& state, MirrorStreamSink& sink, const PixelBuffer& frame) {
    // Only BGRA frames can be read as a plane; anything else is not streamed as JPEG.
    if (frame.pixelFormat() != PixelBuffer::formatBGRA) return;
    // The alpha byte is ignored: a JPEG has none.
    const ImagePlane plane{reinterpret_cast<const std::uint8_t*>(frame.data()), frame.width(), frame.height(),
                           frame.bytesPerRow(), ImagePlane::Layout::bgrx};
    const Dimensions size = jpegSize(frame.width(), frame.height());
    std::vector<std::uint8_t> jpeg;
    try {
        // Coders that failed are not given back: the next encode starts from fresh ones.
        auto coders = state.borrowCoders();
        jpeg = coders->encoder.encode(plane, size.width, size.height, jpegQuality);
        state.returnCoders(std::move(coders));
    } catch (const std::exception&) {
        // A failed encode pushes nothing; the frame is simply missing from the stream.
        return;
    }
    sink.pushFrame(std::string(jpeg.begin(), jpeg.end()));
}

}  // namespace tessaray
