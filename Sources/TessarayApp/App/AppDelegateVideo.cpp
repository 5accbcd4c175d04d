// The controller's video members: the routing of both sources' frames to the mirror view, the
// engine's acknowledgements, the screen capture's reports and the status line.
#include "TessarayApp/App/AppDelegate.h"

#include "Support/StderrLine.h"
#include "TessarayApp/App/SessionTexts.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/InfoBadge.h"
#include "TessarayApp/Chrome/QtText.h"
#include "TessarayApp/Chrome/StatusChip.h"
#include "TessarayApp/Mirror/FrameView.h"

namespace tessaray {

namespace {

constexpr std::string_view connectedCodecPrefix = "screen · ";
constexpr std::string_view stallMessage = "Video interrupted — reopening…";
constexpr std::string_view stallStatus = "recovering capture…";
constexpr std::string_view presentingLinePrefix = "DezuzOro: presenting via ";
constexpr std::string_view zeroCopyDetail = "zero-copy";
constexpr std::string_view uploadDetail = "upload";
constexpr const char* captureCodec = "screen capture";
constexpr const char* engineCodec = "rako3";


}  // namespace

void AppDelegate::handleCapturedFrame(const PixelBuffer& frame, DeviceScreenCapture* capture, std::uint64_t generation) {
    phoneLiveness_.noteFrame();
    noteVideoSize(frame.width(), frame.height());
    if (frameRouter_.noteCaptureFrame()) {
        dependencies_.mainExecutor->post([weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->followCaptureRoad();
        });
    }
    if (FrameView* view = mirrorView_.data()) view->present(frame);
    if (dependencies_.captureStudio) dependencies_.captureStudio->appendFrame(frame);
    revealMirrorIfNeeded(generation);
    updateStatus(capture ? &capture->deliveryLag() : nullptr, FrameRouter::captureDetail(capture ? capture->inboundFps() : 0));
}

void AppDelegate::handleSlotFrame(const SlotFrame& frame, VideoSocketReader* reader, std::uint64_t generation) {
    if (!reader) return;
    phoneLiveness_.noteFrame();
    FrameView* view = mirrorView_.data();
    // Whatever is not handed to the view is acknowledged here, or the engine runs out of credits.
    if (!view || frameRouter_.routeEngineFrame() == FrameRouter::EngineRoute::acknowledgeNow) {
        reader->acknowledge(frame.seq, frame.producedNs);
        return;
    }
    view->setPending(FrameView::PendingFrame{frame.slot, frame.seq, frame.producedNs, frame.mapping});
    view->tickFrame();
    revealMirrorIfNeeded(generation);
    updateStatus(&reader->endToEndLatency, std::string(view->zeroCopySlots() ? zeroCopyDetail : uploadDetail));
}

void AppDelegate::handleRingBinding(const RingBinding& binding) {
    noteVideoSize(binding.width, binding.height);
    if (FrameView* view = mirrorView_.data()) view->bind(binding);
}

std::uint64_t AppDelegate::shownPictureNs() const {
    const auto engine = mirrorView_ ? mirrorView_->shownEnginePictureNs() : std::nullopt;
    return engine ? *engine : frameRouter_.lastCaptureNs();
}

// The capture's picture is shown: the engine's video rests until the capture goes stale.
void AppDelegate::followCaptureRoad() {
    if (terminated_ || frameRouter_.road() != FrameRouter::Road::capture) return;
    codecLabel_ = captureCodec;
    showRoadWhenConnected();
    if (dependencies_.video) dependencies_.video->setEngineResting(true);
    watchCaptureRoad();
}

// A connected state names the road shown: one applied before the road changed (the reveal by the
// engine's first frame, a stall's end) takes the new road's codec.
void AppDelegate::showRoadWhenConnected() {
    const auto* connected = std::get_if<ConnectionState::Connected>(&connectionState_.value());
    if (!connected) return;
    const bool namesCapture = connected->codec == captureCodec || connected->codec.starts_with(connectedCodecPrefix);
    if (namesCapture == (codecLabel_ == captureCodec)) return;
    applyConnectionState(ConnectionState::connected(codecLabel_));
}

// One timer at a time, due when the newest capture frame goes stale; a capture frame that came
// meanwhile moves the deadline on instead of taking a timer of its own.
void AppDelegate::watchCaptureRoad() {
    if (terminated_ || captureRoadWatched_) return;
    const auto remaining = frameRouter_.untilCaptureStale();
    if (!remaining) return;
    captureRoadWatched_ = true;
    captureRoadTimer_ = dependencies_.mainExecutor->postAfter(Nanoseconds(*remaining), [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        self->captureRoadWatched_ = false;
        if (self->frameRouter_.takeOverWhenStale())
            self->followEngineRoad();
        else
            self->watchCaptureRoad();
    });
}

// The capture went stale: the engine wakes (a key picture first) and its frames are shown.
void AppDelegate::followEngineRoad() {
    if (terminated_) return;
    codecLabel_ = engineCodec;
    showRoadWhenConnected();
    if (dependencies_.video) dependencies_.video->setEngineResting(false);
}

void AppDelegate::captureBecameActive(const std::string& deviceName) {
    phoneLiveness_.noteConnectionBack();
    applyConnectionState(ConnectionState::connected(std::string(connectedCodecPrefix) + deviceName));
    writeStderrLine(std::string(presentingLinePrefix) + deviceName);
}

void AppDelegate::captureStalled() {
    applyConnectionState(ConnectionState::recovering(std::string(stallMessage), 1));
    showStatusMessage(qtText(stallStatus));
}

void AppDelegate::captureRecovered(const std::string& deviceName) {
    phoneLiveness_.noteConnectionBack();
    applyConnectionState(ConnectionState::connected(std::string(connectedCodecPrefix) + deviceName));
}

void AppDelegate::updateStatus(const LatencyWindow* latency, std::string detail) {
    if (!frameRouter_.takeStatusTick()) return;
    const double p95 = latency ? latency->snapshot().p95Ms : 0;
    dependencies_.mainExecutor->post([weak = weak_from_this(), p95, detail = std::move(detail)] {
        if (const auto self = weak.lock()) self->writeStatusLine(p95, detail);
    });
}

void AppDelegate::writeStatusLine(double p95, const std::string& detail) {
    const double fps = mirrorView_ ? mirrorView_->fps() : 0;
    const QString line = QString::fromStdString(FrameRouter::statusLine(fps, codecLabel_, p95, detail));
    const bool revealed = didRevealMirror();
    if (status_) status_->setLine(line);
    // Once the mirror shows, the picture speaks for itself: the chip (but for messages) and the
    // badges stay hidden.
    if (revealed) {
        if (status_) status_->setRevealed();
        if (deviceBadge_) deviceBadge_->hide();
        if (linkBadge_) linkBadge_->hide();
    }
    writeHeader();
}

}  // namespace tessaray

namespace tessaray {

void AppDelegate::phoneConnectionEnded() {
    if (terminated_) return;
    phoneLiveness_.noteConnectionEnded();
    judgePhoneLiveness();
}

void AppDelegate::checkPhoneLiveness() {
    if (terminated_) return;
    judgePhoneLiveness();
    livenessTimer_ = dependencies_.mainExecutor->postAfter(livenessCheck, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->checkPhoneLiveness();
    });
}

void AppDelegate::judgePhoneLiveness() {
    if (terminated_) return;
    const auto current = session();
    if (current) phoneLiveness_.notePhoneAnswers(current->phoneAnswers());
    const bool revealed = didRevealMirror();
    // The capture may still show the phone while its engine, which carries all input, is stopped
    // or stuck: the phone is not there for anyone who drives it.
    const bool engineSilent = current && !current->isAlive();
    const bool stalled = revealed && (phoneLiveness_.stalled() || engineSilent);
    // The capture's own reattach may say connected while nothing arrives yet: the stall stands.
    const bool saysConnected = std::holds_alternative<ConnectionState::Connected>(connectionState_.value());
    if (stalled && (!phoneStalled_ || saysConnected)) {
        if (!phoneStalled_)
            writeStderrLine(phoneLiveness_.connectionEnded() ? SessionTexts::goneLine
                            : engineSilent                  ? SessionTexts::engineSilentLine
                                                            : SessionTexts::stalledLine);
        phoneStalled_ = true;
        applyConnectionState(ConnectionState::recovering(std::string(stallMessage), 1));
        if (status_) status_->showCondition(qtText(SessionTexts::stalledCondition));
    } else if (!stalled && phoneStalled_) {
        phoneStalled_ = false;
        if (status_) status_->clearCondition();
        // A new boot that has not shown its first frame goes on with its own states.
        if (revealed) {
            writeStderrLine(SessionTexts::unstalledLine);
            applyConnectionState(ConnectionState::connected(codecLabel_));
        }
    }
}

}  // namespace tessaray
