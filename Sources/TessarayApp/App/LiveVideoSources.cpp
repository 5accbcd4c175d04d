/*
 * Builds the two frame sources of a boot, wires their callbacks to the controller and takes them
 * down again. start() first stops the old pair, then makes a capture behind a fresh gate and a
 * reader, each tagged with the boot's generation, which goes along with every frame. The lock
 * guards only the pointers and the resting flag; stopping a source or closing the gate happens on
 * local copies after it is released. attach() has to come before start(), which does nothing
 * without a live controller.
 */
#include "TessarayApp/App/LiveVideoSources.h"

#include "TessarayApp/App/AppDelegate.h"
#include "TessarayApp/Mirror/FrameView.h"

#include <utility>

namespace tessaray {

std::shared_ptr<LiveVideoSources> LiveVideoSources::make() {
    // The constructor is private, which std::make_shared cannot reach. The object must be owned by
    // a shared_ptr, because makeReader() hands out weak_from_this().
    return std::shared_ptr<LiveVideoSources>(new LiveVideoSources());
}

LiveVideoSources::~LiveVideoSources() { stop(); }

void LiveVideoSources::attach(std::weak_ptr<AppDelegate> controller, std::shared_ptr<CaptureSystem> captureSystem) {
    std::lock_guard guard(lock_);
    controller_ = std::move(controller);
    captureSystem_ = std::move(captureSystem);
}

std::shared_ptr<DeviceScreenCapture> LiveVideoSources::capture() const {
    std::lock_guard guard(lock_);
    return capture_;
}

std::shared_ptr<VideoSocketReader> LiveVideoSources::reader() const {
    std::lock_guard guard(lock_);
    return reader_;
}

void LiveVideoSources::start(const std::optional<RsdSession>& session, std::uint64_t generation) {
    // Runs before the controller is looked up, so the old sources end even when the controller is
    // gone and nothing new starts.
    stop();
    std::shared_ptr<AppDelegate> controller;
    {
        std::lock_guard guard(lock_);
        controller = controller_.lock();
    }
    if (!controller) return;

    // A gate serves one capture: stop() closes it for good, so the next start needs a new one.
    // Without a capture system makeCapture() returns null and captureGate_ stays empty.
    auto gate = std::make_shared<DeliveryGate>();
    if (auto capture = makeCapture(controller, gate, generation)) {
        capture->start();
        std::lock_guard guard(lock_);
        capture_ = std::move(capture);
        captureGate_ = std::move(gate);
    }

    auto reader = makeReader(controller, session ? session->videoSocketPath : RsdSession::defaultVideoSocketPath(),
                             generation);
    // Held weakly: once this reader is gone, a late draw of its frame acknowledges nothing.
    if (FrameView* view = controller->mirrorView()) {
        view->setOnDisplayed([weak = std::weak_ptr<VideoSocketReader>(reader)](std::uint32_t seq, std::uint64_t producedNs) {
            if (const auto current = weak.lock()) current->acknowledge(seq, producedNs);
        });
    }
    {
        // Publishing the reader and giving it the resting flag under one lock leaves no gap for
        // setEngineResting(): a call before this has stored the flag read here, and a call after
        // it finds the new reader.
        std::lock_guard guard(lock_);
        reader_ = reader;
        reader->setResting(engineResting_);
    }
    // Started only after reader_ is set, since the frame callback compares its own reader with
    // reader_ and would pass on a null source for frames that came earlier.
    reader->start();
}

std::shared_ptr<DeviceScreenCapture> LiveVideoSources::makeCapture(const std::shared_ptr<AppDelegate>& controller,
                                                                   std::shared_ptr<DeliveryGate> gate,
                                                                   std::uint64_t generation) const {
    std::shared_ptr<CaptureSystem> system;
    {
        std::lock_guard guard(lock_);
        system = captureSystem_;
    }
    if (!system) return nullptr;
    DeviceScreenCapture::Dependencies dependencies;
    dependencies.system = std::move(system);
    dependencies.mainQueue = &controller->mainExecutor();
    auto capture = DeviceScreenCapture::make(std::move(dependencies));
    const std::weak_ptr<AppDelegate> weakController = controller;
    const std::weak_ptr<DeviceScreenCapture> weakCapture = capture;
    // The capture is held weakly because it owns this callback; a strong pointer would be a cycle
    // that keeps it alive. The plain controller pointer is used only inside the gate.
    capture->setOnFrame([owner = controller.get(), gate = std::move(gate), weakCapture, generation](const PixelBuffer& frame) {
        gate->pass([&] {
            const auto source = weakCapture.lock();
            owner->handleCapturedFrame(frame, source.get(), generation);
        });
    });
    capture->setOnActive([weakController](const std::string& name) {
        if (const auto owner = weakController.lock()) owner->captureBecameActive(name);
    });
    capture->setOnStalled([weakController] {
        if (const auto owner = weakController.lock()) owner->captureStalled();
    });
    capture->setOnRecovered([weakController](const std::string& name) {
        if (const auto owner = weakController.lock()) owner->captureRecovered(name);
    });
    capture->setOnDeviceGone([weakController] {
        if (const auto owner = weakController.lock()) owner->phoneConnectionEnded();
    });
    return capture;
}

// The caller starts the returned reader; here it only gets its callbacks. Like the capture's, they
// refer to their own source weakly to avoid a cycle.
std::shared_ptr<VideoSocketReader> LiveVideoSources::makeReader(const std::shared_ptr<AppDelegate>& controller, std::string path,
                                                                std::uint64_t generation) {
    auto reader = VideoSocketReader::make(std::move(path));
    reader->onBind = [owner = controller.get()](const RingBinding& binding) { owner->handleRingBinding(binding); };
    reader->onFrame = [owner = controller.get(), weakSources = weak_from_this(),
                       weakReader = std::weak_ptr<VideoSocketReader>(reader), generation](const SlotFrame& frame) {
        // Both stay locked until the handler returns, so the source pointer passed to it remains
        // valid throughout the call.
        const auto sources = weakSources.lock();
        const auto source = weakReader.lock();
        if (!sources || !source) return;
        // A frame of a reader that has been replaced or stopped meanwhile goes nowhere.
        owner->handleSlotFrame(frame, sources->reader() == source ? source.get() : nullptr, generation);
    };
    return reader;
}

void LiveVideoSources::setEngineResting(bool resting) {
    std::shared_ptr<VideoSocketReader> current;
    {
        // The flag is kept even with no reader, and stop() does not clear it, so the next start()
        // applies it to its reader.
        std::lock_guard guard(lock_);
        engineResting_ = resting;
        current = reader_;
    }
    if (current) current->setResting(resting);
}

void LiveVideoSources::restartCapture() {
    // Restarts the same capture object, so its callbacks, gate and generation stay as they were
    // and the reader is not touched.
    if (const auto current = capture()) {
        current->stop();
        current->start();
    }
}

VideoSources::Figures LiveVideoSources::figures() const {
    // Without a source its figures keep their defaults. The two sources are fetched under separate
    // locks, so a start() in between can pair the capture of one boot with the reader of the next.
    Figures figures;
    if (const auto current = capture()) {
        figures.hasCapture = true;
        figures.captureRunning = current->isRunning();
        figures.captureStalled = current->isStalled();
        figures.captureFps = current->inboundFps();
        figures.captureDeliveryLag = current->deliveryLag().snapshot();
    }
    if (const auto current = reader()) figures.readerLatency = current->endToEndLatency.snapshot();
    return figures;
}

void LiveVideoSources::stop() {
    std::shared_ptr<VideoSocketReader> reader;
    std::shared_ptr<DeviceScreenCapture> capture;
    std::shared_ptr<DeliveryGate> gate;
    {
        std::lock_guard guard(lock_);
        // Taking the pointers out under the lock makes a repeated call harmless: it finds three
        // nulls and does nothing, as when the destructor follows an explicit stop().
        reader = std::exchange(reader_, nullptr);
        capture = std::exchange(capture_, nullptr);
        gate = std::exchange(captureGate_, nullptr);
    }
    // Must run without lock_: the reader's frame callback takes that lock through reader(), so
    // joining its thread while holding it would deadlock.
    if (reader) reader->stop();
    // The capture's session stops later, on its control queue: its frames end here.
    if (gate) gate->close();
    if (capture) capture->stop();
}

}  // namespace tessaray
