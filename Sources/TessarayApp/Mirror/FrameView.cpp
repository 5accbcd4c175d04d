#include "TessarayApp/Mirror/FrameView.h"

#include "DezuzOro/CaptureFrameRing.h"
#include "Support/Environment.h"
#include "TessarayApp/Mirror/FrameRouter.h"
#include "TessarayApp/Mirror/GLMirrorRenderer.h"
#include "TessarayApp/Mirror/MirrorRenderer.h"
#include "TessarayApp/Mirror/MirrorStreamFeed.h"
#include "TessarayApp/Mirror/RasterMirrorRenderer.h"
#include "TessarayApp/Mirror/RoundedCornerMask.h"
#include "TessarayApp/Mirror/TouchIndicatorOverlay.h"

#include <QGuiApplication>
#include <QResizeEvent>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tessaray {

namespace {

constexpr int defaultCaptureSlots = 6;
// Each slot keeps a capture frame alive; beyond this many a ring holds memory for no gain.
constexpr int maximumCaptureSlots = 64;
constexpr std::uint64_t nanosecondsPerSecond = 1'000'000'000;

std::shared_ptr<MirrorRenderer> defaultRenderer() {
    if (QGuiApplication::platformName() != QStringLiteral("offscreen") && GLMirrorRenderer::isSupported() &&
        !GLMirrorRenderer::rastersInSoftware())
        return std::make_shared<GLMirrorRenderer>();
    return std::make_shared<RasterMirrorRenderer>();
}

// Frames counted over intervals of at least a second; the rate of the last completed one.
class FrameCounter {
public:
    explicit FrameCounter(std::uint64_t startNs) : intervalStart_(startNs) {}

    void count(std::uint64_t nowNs) {
        std::lock_guard guard(lock_);
        ++frames_;
        closeInterval(nowNs);
    }
    // Ends an interval that has lasted a second without a frame to end it, so that a view that
    // stopped drawing reports the rate it really draws at. After two seconds the frames counted
    // all lie in the first (a later one would have ended it): the last whole second had none.
    void advance(std::uint64_t nowNs) {
        std::lock_guard guard(lock_);
        if (nowNs > intervalStart_ && nowNs - intervalStart_ >= 2 * nanosecondsPerSecond) {
            fps_.store(0);
            frames_ = 0;
            intervalStart_ = nowNs;
            return;
        }
        closeInterval(nowNs);
    }
    double fps() const { return fps_.load(); }

private:
    // Under `lock_`.
    void closeInterval(std::uint64_t nowNs) {
        const std::uint64_t elapsed = nowNs > intervalStart_ ? nowNs - intervalStart_ : 0;
        if (elapsed < nanosecondsPerSecond) return;
        fps_.store(static_cast<double>(frames_) * static_cast<double>(nanosecondsPerSecond) / static_cast<double>(elapsed));
        frames_ = 0;
        intervalStart_ = nowNs;
    }

    std::mutex lock_;
    std::int64_t frames_ = 0;
    std::uint64_t intervalStart_;
    std::atomic<double> fps_{0};
};

}  // namespace

struct FrameView::Rendering {
    using Displayed = std::function<void(std::uint32_t, std::uint64_t)>;

    Rendering(FrameView& v, std::shared_ptr<MirrorRenderer> r, const Clock& c, Executor& q)
        : view(v), renderer(std::move(r)), clock(c), mainQueue(q), counter(c.now()) {}

    FrameView& view;
    const std::shared_ptr<MirrorRenderer> renderer;
    const Clock& clock;
    Executor& mainQueue;
    // Work posted to the main queue runs only while this lives.
    const std::shared_ptr<int> life = std::make_shared<int>(0);

    mutable std::mutex uploadLock;
    std::optional<RingBinding> binding;
    std::uint64_t bindingGeneration = 0;
    // An engine frame with the acknowledgement in force when it was handed over, so that it is
    // acknowledged to the reader it came from even after a new boot replaced the callback.
    struct Held {
        PendingFrame frame;
        std::shared_ptr<const Displayed> acknowledge;
    };
    std::optional<Held> pending;
    std::optional<CaptureFrameRing::Slot> liveCapture;
    // The view's clock when liveCapture arrived (or was repeated).
    std::uint64_t liveCaptureNs = 0;
    // Counts the capture's pictures (not its repeats).
    std::uint64_t liveCaptureNumber = 0;
    std::optional<PixelBuffer> lastPixelBuffer;
    // The newest engine picture handed over, copied out of its slot for the outputs (the slot goes
    // back to the engine once drawn), with the view's clock then.
    std::optional<PixelBuffer> enginePicture;
    std::uint64_t enginePictureNs = 0;
    bool zeroCopySlots = false;
    bool continuousCapture = false;
    bool drawScheduled = false;

    std::mutex displayedLock;
    std::shared_ptr<const Displayed> onDisplayed;

    FrameCounter counter;

    // The capture's frame queue only.
    std::once_flag captureRingMade;
    std::unique_ptr<CaptureFrameRing> captureRing;
    MirrorStreamFeed streamFeed{nullptr, &clock};
    // The feed takes one caller at a time: the capture's queue, and the reader's thread while the
    // engine's picture is shown; the two meet only when the road changes.
    std::mutex feedLock;

    void feed(const PixelBuffer& frame, MirrorStreamFeed::Picture picture) {
        std::lock_guard guard(feedLock);
        streamFeed.feed(frame, picture);
    }

    // Main thread only: what the renderer's own picture holds.
    bool uploaded = false;
    std::uint64_t uploadedGeneration = 0;
    std::uint64_t uploadedNs = 0;
    // The capture picture the rate counted last.
    std::uint64_t countedCaptureNumber = 0;

    template <typename Work> void postToMain(Work work) {
        mainQueue.post([alive = std::weak_ptr<int>(life), work = std::move(work)]() mutable {
            if (!alive.expired()) work();
        });
    }

    std::shared_ptr<const Displayed> currentAcknowledgement() {
        std::lock_guard guard(displayedLock);
        return onDisplayed;
    }

    static void acknowledge(const Held& held) {
        if (held.acknowledge && *held.acknowledge) (*held.acknowledge)(held.frame.seq, held.frame.producedNs);
    }

    // Main thread. Qt never paints a surface that is not exposed, so its frame would be held for
    // ever and the engine would run out of slots: it is acknowledged now instead.
    void requestDraw() {
        if (renderer->isExposed()) return renderer->requestPaint();
        std::optional<Held> frame;
        {
            std::lock_guard guard(uploadLock);
            frame = std::exchange(pending, std::nullopt);
        }
        if (frame) acknowledge(*frame);
    }

    // Any thread, with drawScheduled just set under uploadLock: one paint however many frames
    // asked for one before it runs, showing the newest of them.
    void postDraw() {
        postToMain([this] {
            {
                std::lock_guard guard(uploadLock);
                drawScheduled = false;
            }
            requestDraw();
        });
    }

    // The frame's pixels when it belongs to the bound ring and lies inside its mapping.
    static std::optional<EngineFramePixels> pixelsOf(const PendingFrame& frame, const std::optional<RingBinding>& ring) {
        if (!ring || !frame.mapping || frame.mapping.data() != ring->mapping.data()) return std::nullopt;
        if (frame.slot < 0 || frame.slot >= ring->slots || ring->width < 1 || ring->height < 1) return std::nullopt;
        const auto rowBytes = static_cast<std::size_t>(ring->width) * PixelBuffer::bytesPerPixelBGRA;
        if (ring->bytesPerRow < rowBytes || ring->bytesPerRow % PixelBuffer::bytesPerPixelBGRA != 0) return std::nullopt;
        if (ring->bytesPerRow > ring->slotBytes / static_cast<std::size_t>(ring->height)) return std::nullopt;
        const std::byte* mapped = ring->mapping.data();
        const std::size_t mappedBytes = ring->mapping.size();
        if (ring->base < mapped || ring->mappedBytes > mappedBytes ||
            static_cast<std::size_t>(ring->base - mapped) > mappedBytes - ring->mappedBytes)
            return std::nullopt;
        const auto slot = static_cast<std::size_t>(frame.slot);
        if (ring->headerBytes > ring->mappedBytes ||
            ring->slotBytes > (ring->mappedBytes - ring->headerBytes) / (slot + 1))
            return std::nullopt;
        return EngineFramePixels{ring->slotAddress(frame.slot), ring->width, ring->height, ring->bytesPerRow};
    }

    // Which picture the window shows, and so every output: the capture's while it is fresh, and
    // a stale capture's until an engine picture newer than it comes.
    static bool showsCapture(bool captureFresh, bool engineShown, std::uint64_t captureNs, std::uint64_t engineNs) {
        return captureFresh || !engineShown || captureNs >= engineNs;
    }

    // The picture of the road shown. Under uploadLock.
    const std::optional<PixelBuffer>& shownPicture() const {
        const bool captureFresh = liveCapture && FrameRouter::isFresh(liveCaptureNs, clock.now());
        return showsCapture(captureFresh, enginePicture.has_value(), liveCaptureNs, enginePictureNs) ? lastPixelBuffer
                                                                                                   : enginePicture;
    }

    // Main thread, inside the surface's paint.
    void draw() {
        std::optional<Held> frame;
        std::optional<CaptureFrameRing::Slot> capture;
        std::optional<RingBinding> ring;
        std::uint64_t captureNs = 0;
        std::uint64_t captureNumber = 0;
        std::uint64_t generation = 0;
        bool continuous = false;
        {
            std::lock_guard guard(uploadLock);
            frame = std::exchange(pending, std::nullopt);
            capture = liveCapture;
            captureNs = liveCaptureNs;
            captureNumber = liveCaptureNumber;
            ring = binding;
            generation = bindingGeneration;
            continuous = continuousCapture;
        }
        const auto now = clock.now();
        // A capture that has stopped delivering gives way to the engine's frames.
        const bool captureFresh = capture && FrameRouter::isFresh(captureNs, now);
        renderer->clear();

        bool newPicture = false;
        if (frame) {
            const auto pixels = captureFresh ? std::nullopt : pixelsOf(frame->frame, ring);
            if (pixels && renderer->upload(*pixels)) {
                newPicture = true;
                uploaded = true;
                uploadedGeneration = generation;
                uploadedNs = now;
                const auto drawnNs = clock.now();
                const std::uint64_t producedNs = frame->frame.producedNs;
                if (producedNs != 0 && producedNs < drawnNs)
                    view.presentLatency_.add(static_cast<double>(drawnNs - producedNs) / 1e6);
            }
            // The upload has read the slot; the engine may have it back.
            acknowledge(*frame);
            frame.reset();
        }

        const bool engineShown = uploaded && uploadedGeneration == generation;
        if (capture && showsCapture(captureFresh, engineShown, captureNs, uploadedNs)) {
            const Size source{static_cast<double>(capture->pixels.width()), static_cast<double>(capture->pixels.height())};
            renderer->drawCapture(*capture, viewport(source));
            newPicture = newPicture || captureNumber != countedCaptureNumber;
            countedCaptureNumber = captureNumber;
        } else {
            if (engineShown) {
                if (const auto source = renderer->uploadedSize()) renderer->drawUploaded(viewport(*source));
            }
        }
        // A repaint of the picture already drawn (the window's chrome over it, an expose) is no
        // frame of the rate.
        if (continuous && newPicture) counter.count(now);
    }

    // The picture's rectangle in the drawable; a video size not noted yet is the source's own.
    Rect viewport(Size source) const {
        const Size noted = view.videoSize_;
        const Size video{noted.width > 1 ? noted.width : source.width, noted.height > 1 ? noted.height : source.height};
        return TouchMap::contentRect(renderer->drawableSize(), video);
    }
};

FrameView::FrameView(Dependencies dependencies, QWidget* parent) : QWidget(parent), dependencies_(std::move(dependencies)) {
    if (!dependencies_.clock) dependencies_.clock = &SystemClock::shared();
    if (!dependencies_.mainQueue) dependencies_.mainQueue = &MainExecutor::get();
    if (!dependencies_.renderer) dependencies_.renderer = defaultRenderer();
    rendering_ = std::make_unique<Rendering>(*this, dependencies_.renderer, *dependencies_.clock, *dependencies_.mainQueue);

    if (QWidget* surface = rendering_->renderer->surface()) {
        surface->setParent(this);
        // Input belongs to the view itself.
        surface->setAttribute(Qt::WA_TransparentForMouseEvents);
        surface->setFocusPolicy(Qt::NoFocus);
        surface->setGeometry(rect());
        surface->show();
    }
    rendering_->renderer->setPaintHandler([this] { rendering_->draw(); });

    setUpInput();
    if (touchIndicator_) touchIndicator_->raise();
}

FrameView::~FrameView() {
    rendering_->renderer->setPaintHandler({});
    rendering_.reset();
}

void FrameView::bind(const RingBinding& binding) {
    std::optional<Rendering::Held> dropped;
    std::optional<RingBinding> previous = binding;
    {
        std::lock_guard guard(rendering_->uploadLock);
        dropped = std::exchange(rendering_->pending, std::nullopt);
        std::swap(previous, rendering_->binding);
        ++rendering_->bindingGeneration;
        rendering_->zeroCopySlots = false;
    }
    // The old ring may be unmapped here, outside the lock.
}

void FrameView::setPending(PendingFrame frame) {
    auto& r = *rendering_;
    std::optional<EngineFramePixels> pixels;
    {
        std::lock_guard guard(r.uploadLock);
        pixels = Rendering::pixelsOf(frame, r.binding);
    }
    // The slot stays the view's until the frame is acknowledged, so it is read outside the lock.
    std::optional<PixelBuffer> picture;
    if (pixels)
        picture = PixelBuffer::copyOf(pixels->data, {pixels->width, pixels->height, pixels->bytesPerRow}, frame.producedNs);
    std::optional<Rendering::Held> replaced = Rendering::Held{std::move(frame), r.currentAcknowledgement()};
    std::optional<PixelBuffer> previousPicture;
    {
        std::lock_guard guard(r.uploadLock);
        std::swap(replaced, r.pending);
        if (picture) {
            previousPicture = std::exchange(r.enginePicture, picture);
            r.enginePictureNs = r.clock.now();
        }
    }
    // `replaced` goes after the lock (declared before it): an acknowledgement of the newer frame
    // covers it.
    if (picture) r.feed(*picture, MirrorStreamFeed::Picture::changed);
}

void FrameView::tickFrame() {
    auto& r = *rendering_;
    bool scheduled = false;
    bool continuous = false;
    {
        std::lock_guard guard(r.uploadLock);
        continuous = r.continuousCapture;
        scheduled = std::exchange(r.drawScheduled, true);
    }
    // In continuous mode the draws count themselves.
    if (!continuous) r.counter.count(r.clock.now());
    if (!scheduled) r.postDraw();
}

void FrameView::setOnDisplayed(std::function<void(std::uint32_t seq, std::uint64_t producedNs)> callback) {
    auto replacement = std::make_shared<const Rendering::Displayed>(std::move(callback));
    std::lock_guard guard(rendering_->displayedLock);
    std::swap(replacement, rendering_->onDisplayed);
}

void FrameView::present(const PixelBuffer& frame) {
    auto& r = *rendering_;
    bool repeat = false;
    bool scheduled = true;
    {
        std::lock_guard guard(r.uploadLock);
        // The capture hands out the memory it already delivered when the phone's picture has not
        // changed (a still phone's word that it is still there). Such a repeat is neither
        // uploaded, drawn nor streamed beyond the streams' keep-alive: it keeps the capture fresh,
        // and draws again only when the capture had gone stale and the engine's picture may be
        // on screen. Any other buffer is a picture of its own, drawn in full.
        repeat = r.lastPixelBuffer && frame.sharesPixels(*r.lastPixelBuffer);
        if (repeat) {
            const std::uint64_t now = r.clock.now();
            if (!FrameRouter::isFresh(r.liveCaptureNs, now)) scheduled = std::exchange(r.drawScheduled, true);
            r.liveCaptureNs = now;
        }
    }
    if (repeat) {
        if (!scheduled) r.postDraw();
        r.feed(frame, MirrorStreamFeed::Picture::repeated);
        return;
    }
    std::call_once(r.captureRingMade,
                   [&r] { r.captureRing = std::make_unique<CaptureFrameRing>(r.renderer, captureSlotCount()); });
    auto slot = r.captureRing->push(frame);
    if (!slot) return;
    {
        // The frames replaced here leave after the lock: their memory's release may call into the
        // capture's transport.
        std::optional<PixelBuffer> previousBuffer = frame;
        std::optional<CaptureFrameRing::Slot> previousSlot = std::move(slot);
        std::lock_guard guard(r.uploadLock);
        std::swap(previousBuffer, r.lastPixelBuffer);
        std::swap(previousSlot, r.liveCapture);
        r.liveCaptureNs = r.clock.now();
        ++r.liveCaptureNumber;
        r.zeroCopySlots = true;
        r.continuousCapture = true;
        scheduled = std::exchange(r.drawScheduled, true);
    }
    if (!scheduled) r.postDraw();
    r.feed(frame, MirrorStreamFeed::Picture::changed);
}

void FrameView::setStreamSink(std::shared_ptr<MirrorStreamSink> sink) { rendering_->streamFeed.setSink(std::move(sink)); }

std::optional<PixelBuffer> FrameView::lastPixelBuffer() const {
    std::lock_guard guard(rendering_->uploadLock);
    return rendering_->shownPicture();
}

std::optional<std::uint64_t> FrameView::shownEnginePictureNs() const {
    std::lock_guard guard(rendering_->uploadLock);
    const auto& r = *rendering_;
    if (!r.enginePicture || &r.shownPicture() != &r.enginePicture) return std::nullopt;
    return r.enginePictureNs;
}

double FrameView::fps() const {
    // A view that has stopped drawing closes its interval here, so the rate falls to the draws made.
    rendering_->counter.advance(rendering_->clock.now());
    return rendering_->counter.fps();
}

bool FrameView::zeroCopySlots() const {
    std::lock_guard guard(rendering_->uploadLock);
    return rendering_->zeroCopySlots;
}

bool FrameView::continuousCapture() const {
    std::lock_guard guard(rendering_->uploadLock);
    return rendering_->continuousCapture;
}

std::optional<Point> FrameView::contentPoint(double x, double y) const {
    return TouchMap::contentPoint({x, y}, {static_cast<double>(width()), static_cast<double>(height())}, videoSize_);
}

int FrameView::captureSlotCount(const char* value) {
    if (!value) return defaultCaptureSlots;
    std::string_view text(value);
    // One optional sign; from_chars takes a minus but not a plus.
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    const std::string_view digits = !plus && text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return defaultCaptureSlots;
    std::int64_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc() || end != text.data() + text.size()) return defaultCaptureSlots;
    return static_cast<int>(std::clamp<std::int64_t>(count, CaptureFrameRing::minimumSlots, maximumCaptureSlots));
}

int FrameView::captureSlotCount() {
    static const int count = [] {
        const auto value = Environment::get("TESSARAY_CAPTURE_SLOTS");
        return captureSlotCount(value ? value->c_str() : nullptr);
    }();
    return count;
}

void FrameView::setRoundedCorners(double radius, const QColor& outside) {
    if (!cornerMask_) {
        cornerMask_ = new RoundedCornerMask(this);
        cornerMask_->setGeometry(rect());
        if (touchIndicator_) touchIndicator_->raise();
    }
    cornerMask_->setCorners(radius, outside);
}

void FrameView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (QWidget* surface = rendering_->renderer->surface()) surface->setGeometry(rect());
    // Made after the surface, so above it, and below the chips laid over the picture later.
    if (cornerMask_) cornerMask_->setGeometry(rect());
    if (touchIndicator_) {
        touchIndicator_->setGeometry(rect());
        touchIndicator_->raise();
    }
}

}  // namespace tessaray
