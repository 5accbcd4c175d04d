#include "TessarayApp/Mirror/MirrorStreamFeed.h"

#include "Platform/Imaging/ImagePlane.h"
#include "Platform/Imaging/JpegEncoder.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <set>
#include <string>
#include <vector>

namespace tessaray {

namespace {

// An encoder (with its working memory) serves one thread at a time; each running encode borrows one.
struct Coders {
    JpegEncoder encoder;
};

}  // namespace

// The JPEG road's frames and its workers. A worker takes the oldest frame waiting, so frames are
// encoded in the order they came whatever order the queue starts the workers in, and a file waits
// for the one before it to be pushed, so the streams get them in that order too. A frame that
// finds every worker busy waits; a newer one takes its place, so what waits is always the newest
// picture and never more than one frame per worker not yet started.
struct MirrorStreamFeed::EncodeState {
    struct Waiting {
        PixelBuffer frame;
        std::shared_ptr<MirrorStreamSink> sink;
    };

    std::mutex lock;
    std::condition_variable changed;  // a worker ended, or a file was pushed
    // Under `lock`.
    std::deque<Waiting> waiting;
    int workers = 0;  // posted and not ended
    int started = 0;  // of those, the ones running
    std::uint64_t nextTaken = 0;      // the number the next frame taken gets
    std::uint64_t nextPushed = 0;     // the number whose file goes out next
    std::set<std::uint64_t> passed;   // later numbers that went without a file
    std::vector<std::unique_ptr<Coders>> idleCoders;
    std::atomic<int> inFlight{0};     // `workers`, read without the lock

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

    // Under `lock`: frames beyond one per worker not yet started give way to the newer ones,
    // moved to `out` to be let go after the lock (their memory's release may call into the
    // capture); every frame goes when no worker is left to take it.
    void trimWaiting(std::vector<Waiting>& out) {
        const std::size_t kept = workers == 0 ? 0 : static_cast<std::size_t>(1 + workers - started);
        while (waiting.size() > kept) {
            out.push_back(std::move(waiting.front()));
            waiting.pop_front();
        }
    }

    // Under `lock`: frame `number` is done with, pushed or not.
    void pass(std::uint64_t number) {
        if (number != nextPushed) {
            passed.insert(number);
            return;
        }
        ++nextPushed;
        while (passed.erase(nextPushed) != 0) ++nextPushed;
        changed.notify_all();
    }

    // Under `lock`: a worker, `running` or dropped unrun by the queue, has ended.
    void endWorker(bool running, std::vector<Waiting>& released) {
        --workers;
        if (running) --started;
        inFlight.store(workers);
        trimWaiting(released);
        changed.notify_all();
    }
};

// One posted worker: its place goes when the ticket goes, after its run or unrun when the queue
// drops it, so a queue that shut down cannot keep the JPEG streams at the limit for good.
struct MirrorStreamFeed::EncodeTicket {
    explicit EncodeTicket(std::shared_ptr<EncodeState> encodes) : state(std::move(encodes)) {}
    EncodeTicket(const EncodeTicket&) = delete;
    EncodeTicket& operator=(const EncodeTicket&) = delete;
    ~EncodeTicket() {
        if (ran) return;
        std::vector<EncodeState::Waiting> released;
        std::lock_guard guard(state->lock);
        state->endWorker(false, released);
    }
    std::shared_ptr<EncodeState> state;
    bool ran = false;  // the worker ran, and ended itself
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
        encodes_->changed.wait(guard, [this] { return encodes_->workers == 0; });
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
    if (picture == Picture::repeated && !keepAlive) return;
    lastFedNs_ = now;
    // The H.264 encoder keeps the newest frame it was given, so it never misses a change.
    if (sink->hasH264Subscribers()) sink->encodeH264(frame);
    if (!sink->hasFrameSubscribers()) return;
    std::vector<EncodeState::Waiting> replaced;
    bool post = false;
    {
        auto& state = *encodes_;
        std::lock_guard guard(state.lock);
        state.waiting.push_back({frame, sink});
        post = state.workers < maxEncodesInFlight;
        if (post) state.inFlight.store(++state.workers);
        state.trimWaiting(replaced);
    }
    replaced.clear();
    if (!post) return;
    auto ticket = std::make_shared<EncodeTicket>(encodes_);
    encodeQueue_->post([ticket = std::move(ticket)] { work(*ticket); });
}

void MirrorStreamFeed::work(EncodeTicket& ticket) {
    auto& state = *ticket.state;
    std::unique_lock guard(state.lock);
    ticket.ran = true;
    ++state.started;
    while (!state.waiting.empty()) {
        EncodeState::Waiting item = std::move(state.waiting.front());
        state.waiting.pop_front();
        const std::uint64_t number = state.nextTaken++;
        guard.unlock();
        std::optional<std::string> jpeg = encode(state, item.frame);
        // The frame's memory goes back to the capture before the wait for the file's turn.
        item.frame = {};
        if (!jpeg) item.sink.reset();
        guard.lock();
        if (jpeg) {
            state.changed.wait(guard, [&] { return state.nextPushed == number; });
            guard.unlock();
            item.sink->pushFrame(std::move(*jpeg));
            item.sink.reset();
            guard.lock();
        }
        state.pass(number);
    }
    // Ended under the same lock that found nothing waiting, so no frame is left without a worker.
    std::vector<EncodeState::Waiting> released;
    state.endWorker(true, released);
    guard.unlock();
}

std::optional<std::string> MirrorStreamFeed::encode(EncodeState& state, const PixelBuffer& frame) {
    // Only BGRA frames can be read as a plane; anything else is not streamed as JPEG.
    if (frame.pixelFormat() != PixelBuffer::formatBGRA) return std::nullopt;
    // The alpha byte is ignored: a JPEG has none.
    const ImagePlane plane{reinterpret_cast<const std::uint8_t*>(frame.data()), frame.width(), frame.height(),
                           frame.bytesPerRow(), ImagePlane::Layout::bgrx};
    const Dimensions size = jpegSize(frame.width(), frame.height());
    try {
        // Coders that failed are not given back: the next encode starts from fresh ones.
        auto coders = state.borrowCoders();
        std::vector<std::uint8_t> jpeg = coders->encoder.encode(plane, size.width, size.height, jpegQuality);
        state.returnCoders(std::move(coders));
        return std::string(jpeg.begin(), jpeg.end());
    } catch (const std::exception&) {
        // A failed encode pushes nothing; the frame is simply missing from the stream.
        return std::nullopt;
    }
}

}  // namespace tessaray
