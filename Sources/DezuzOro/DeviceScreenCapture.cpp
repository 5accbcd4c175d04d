/*
 * Runs a capture session on a phone's screen device and keeps it alive. Work is split over three
 * executors: the control queue searches, attaches and runs the watchdog, the frame queue carries
 * samples into deliver(), and the main queue runs the state callbacks. start(), the connect and
 * runtime-error notifications and the watchdog all end in attachBody(), which rebuilds the session
 * from a fresh device search. deliver() stamps the time of the last frame, and watchdogTick()
 * compares it with the clock to find a stall. Posted work and notifications hold weak pointers, so
 * they do nothing once the capture is gone.
 */
#include "DeviceScreenCapture.h"

#include "ControlKit/TessaraySettings.h"
#include "Platform/Capture/CaptureError.h"
#include "Support/StderrLine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

namespace tessaray {

namespace {

// A steady inbound rate is told again this often.
constexpr std::uint64_t inboundRepeatNs = 60'000'000'000;

std::string oneDecimal(double value) {
    char buffer[32];
    // Rounds to one decimal, so 59.94 gives "59.9"; to_chars ignores the locale, so the separator
    // stays a point.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr);
}

void sleepThisThread(Nanoseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace

// The session is made here and not in the constructor because its sample handler needs a weak
// pointer, and none can be had before a shared_ptr owns the object. A strong pointer in the
// handler would let the session keep its own owner alive.
std::shared_ptr<DeviceScreenCapture> DeviceScreenCapture::make(Dependencies dependencies) {
    std::shared_ptr<DeviceScreenCapture> capture(new DeviceScreenCapture(std::move(dependencies)));
    std::weak_ptr<DeviceScreenCapture> weak = capture;
    capture->session_ = capture->deps_.system->makeSession(capture->deps_.frameQueue, [weak](const CaptureSample& sample) {
        if (const auto self = weak.lock()) self->deliver(sample);
    });
    return capture;
}

// Fills in the dependencies left empty, except system, which has no default and must be given, and
// log, whose absence say() handles at each call.
DeviceScreenCapture::DeviceScreenCapture(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.frameQueue)
        deps_.frameQueue = std::make_shared<SerialQueue>("tessaray-capture.frames", QueuePriority::userInteractive);
    // A queue passed in must be serial too: attaching_, currentInput_ and attachedID_ have no lock
    // and rely on control work running one piece at a time.
    if (!deps_.controlQueue)
        deps_.controlQueue = std::make_shared<SerialQueue>("tessaray-capture.control", QueuePriority::userInitiated);
    if (!deps_.mainQueue) deps_.mainQueue = &MainExecutor::get();
    if (!deps_.clock) deps_.clock = &SystemClock::shared();
    if (!deps_.sleep) deps_.sleep = sleepThisThread;
}

DeviceScreenCapture::~DeviceScreenCapture() {
    stopped_ = true;
    std::lock_guard guard(watchLock_);
    watchdog_.cancel();
    if (observer_) deps_.system->removeObserver(*observer_);
}

void DeviceScreenCapture::say(std::string_view line) const {
    if (deps_.log) deps_.log(line);
    else writeStderrLine(line);
}

int DeviceScreenCapture::captureFPS() { return TessaraySettings::captureFPS(); }

std::optional<CaptureDevice> DeviceScreenCapture::findScreenDevice(CaptureSystem& system, int attempts,
                                                                   const std::function<void(Nanoseconds)>& sleep) {
    // The pauses before and after each look add up to 0.1 s an attempt, so the 15 attempts of an
    // attach take about 1.5 s when nothing is found, and the calling thread is blocked meanwhile.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Where the platform's framework needs the main run loop turned to post its device
        // notifications, this backend needs only the pause.
        sleep(searchPause);
        for (const auto& device : system.externalDevices())
            if (device.hasMediaType(CaptureMediaType::muxed)) return device;
        sleep(searchPause);
    }
    return std::nullopt;
}

// Blocks the caller for about half a second when no device is there, and for at least one 50 ms
// pause when one is.
bool DeviceScreenCapture::isAvailable(CaptureSystem& system) {
    return findScreenDevice(system, 5, sleepThisThread).has_value();
}

bool DeviceScreenCapture::isRunning() const { return session_->isRunning(); }

std::string DeviceScreenCapture::deviceName() const {
    std::lock_guard guard(nameLock_);
    return deviceName_;
}

void DeviceScreenCapture::setOnFrame(std::function<void(const PixelBuffer&)> callback) {
    std::lock_guard guard(callbackLock_);
    onFrame_ = std::move(callback);
}

void DeviceScreenCapture::setOnActive(std::function<void(const std::string&)> callback) {
    std::lock_guard guard(callbackLock_);
    onActive_ = std::move(callback);
}

void DeviceScreenCapture::setOnStalled(std::function<void()> callback) {
    std::lock_guard guard(callbackLock_);
    onStalled_ = std::move(callback);
}

void DeviceScreenCapture::setOnRecovered(std::function<void(const std::string&)> callback) {
    std::lock_guard guard(callbackLock_);
    onRecovered_ = std::move(callback);
}

void DeviceScreenCapture::setOnDeviceGone(std::function<void()> callback) {
    std::lock_guard guard(callbackLock_);
    onDeviceGone_ = std::move(callback);
}

// Takes a pointer to the member, not the callback itself, so the callback is looked up when the
// main queue gets to it: one replaced or cleared in the meantime is not run. It is copied under
// the lock and called outside it, so it may call the setters without deadlock.
void DeviceScreenCapture::tellMain(std::function<void()> DeviceScreenCapture::*member) {
    std::weak_ptr<DeviceScreenCapture> weak = weak_from_this();
    deps_.mainQueue->post([weak, member] {
        const auto self = weak.lock();
        if (!self) return;
        std::function<void()> callback;
        {
            std::lock_guard guard(self->callbackLock_);
            callback = (*self).*member;
        }
        if (callback) callback();
    });
}

void DeviceScreenCapture::deviceDisconnected(const std::string& uniqueID) {
    // The system's list says so before or after the input itself notices: the name decides.
    if (!stopped_ && !attachedID_.empty() && uniqueID == attachedID_) {
        // Clearing the name first means a second notice for the same device tells nobody again.
        attachedID_.clear();
        tellMain(&DeviceScreenCapture::onDeviceGone_);
    }
    // Not forced: when another device went away, a running session whose input is still connected
    // is left alone.
    attachBody(false);
}

void DeviceScreenCapture::start() {
    stopped_ = false;
    // The status only shapes the log; the attach is tried whatever it says.
    const auto status = deps_.system->cameraAuthorization().status();
    if (status == CameraAuthorizationStatus::notDetermined)
        say("DezuzOro: camera notDetermined \u2014 skipping prompt, trying attach");
    const bool granted = status == CameraAuthorizationStatus::authorized;
    say(std::string("DezuzOro: camera access ") + (granted ? "granted" : "denied"));
    attach(true);

    std::weak_ptr<DeviceScreenCapture> weak = weak_from_this();
    CaptureNotifications notifications;
    notifications.deviceConnected = [weak](const CaptureDevice&) {
        if (const auto self = weak.lock()) self->attach(true);
    };
    notifications.deviceDisconnected = [weak](const CaptureDevice& device) {
        const auto self = weak.lock();
        if (!self) return;
        // Moved to the control queue because deviceDisconnected() touches attachedID_ and calls
        // attachBody() directly.
        self->deps_.controlQueue->post([weak, uniqueID = device.uniqueID] {
            if (const auto capture = weak.lock()) capture->deviceDisconnected(uniqueID);
        });
    };
    notifications.sessionRuntimeError = [weak](const std::string&) {
        if (const auto self = weak.lock()) self->attach(true);
    };
    const auto token = deps_.system->addObserver(std::move(notifications));

    std::lock_guard guard(watchLock_);
    // A second start() without a stop() would otherwise leave two observers, and each notification
    // would be handled twice.
    if (observer_) deps_.system->removeObserver(*observer_);
    observer_ = token;
    watchdog_.cancel();
    // cancel() may come too late for a tick that is already under way; the new number makes such a
    // tick return without scheduling another, so only one chain of ticks goes on.
    const auto generation = ++watchdogGeneration_;
    const auto first = deps_.controlQueue->clock().now() + static_cast<std::uint64_t>(watchdogInterval.count());
    scheduleWatchdog(generation, first);
}

void DeviceScreenCapture::stop() {
    // Set before anything else so that an attach still searching sees it and gives up before it
    // starts the session.
    stopped_ = true;
    {
        std::lock_guard guard(watchLock_);
        watchdog_.cancel();
        watchdog_ = Cancellable();
        ++watchdogGeneration_;
        if (observer_) deps_.system->removeObserver(*observer_);
        observer_.reset();
    }
    // Posted so that it runs after an attach already on the queue, and holding the session itself
    // so that it still runs if the capture is destroyed first.
    deps_.controlQueue->post([session = session_] {
        if (session->isRunning()) session->stopRunning();
    });
}

// Called with watchLock_ held.
void DeviceScreenCapture::scheduleWatchdog(std::uint64_t generation, std::uint64_t deadline) {
    // Deadlines are in the control queue's clock, while frame times are in deps_.clock; the two
    // must not be mixed.
    const auto now = deps_.controlQueue->clock().now();
    const auto delay = deadline > now ? Nanoseconds(deadline - now) : Nanoseconds(0);
    std::weak_ptr<DeviceScreenCapture> weak = weak_from_this();
    watchdog_ = deps_.controlQueue->postAfter(delay, [weak, generation, deadline] {
        if (const auto self = weak.lock()) self->watchdogTick(generation, deadline);
    });
}

void DeviceScreenCapture::watchdogTick(std::uint64_t generation, std::uint64_t deadline) {
    {
        // A fixed-rate timer: the next tick keeps to the 2 s grid, and ticks that a long attach
        // made late are not made up for.
        std::lock_guard guard(watchLock_);
        if (generation != watchdogGeneration_) return;
        const auto interval = static_cast<std::uint64_t>(watchdogInterval.count());
        const auto now = deps_.controlQueue->clock().now();
        // With a deadline of 2 s and a tick that runs at 7 s, next goes 4, 6, 8 and stops at 8 s,
        // the first grid point still ahead.
        auto next = deadline + interval;
        while (next <= now) next += interval;
        scheduleWatchdog(generation, next);
    }
    if (stopped_ || attaching_) return;
    // This is also the retry after a failed attach: a search that found nothing or an input that
    // was refused leaves the session stopped, and the next tick tries again.
    if (!session_->isRunning()) {
        attach(true);
        return;
    }
    std::uint64_t last = 0;
    {
        std::lock_guard guard(frameClock_);
        last = lastFrameNs_;
    }
    // Zero means no frame has come since the last attach, so there is nothing to measure a stall
    // from.
    if (last == 0) return;
    const auto now = deps_.clock->now();
    if (now <= last || now - last <= stallLimitNs) return;
    say("DezuzOro: screen capture stalled, reattaching");
    // exchange() lets only the first detection through; the flag stays set over failed attaches
    // until one succeeds, so one outage gives one stalled callback.
    if (!isStalled_.exchange(true)) tellMain(&DeviceScreenCapture::onStalled_);
    attach(true);
}

void DeviceScreenCapture::attach(bool force) {
    std::weak_ptr<DeviceScreenCapture> weak = weak_from_this();
    deps_.controlQueue->post([weak, force] {
        if (const auto self = weak.lock()) self->attachBody(force);
    });
}

void DeviceScreenCapture::attachBody(bool force) {
    if (stopped_ || attaching_) return;
    // An unforced attach keeps a healthy session; a forced one rebuilds it even while it runs,
    // which is what a stalled session needs.
    if (!force && session_->isRunning() && currentInput_ && currentInput_->deviceIsConnected()) return;
    attaching_ = true;
    // Clears the flag on every way out, early returns and exceptions included; left set, it would
    // turn away all later attaches and silence the watchdog.
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{attaching_};

    if (session_->isRunning()) session_->stopRunning();
    const auto device = findScreenDevice(*deps_.system, attachSearchAttempts, deps_.sleep);
    // A capture stopped during the search neither starts its session nor reports itself active.
    if (stopped_) return;
    if (!device) {
        debugDevices("waiting");
        return;
    }
    std::shared_ptr<CaptureDeviceInput> input;
    try {
        input = deps_.system->openInput(*device);
    } catch (const CaptureError& error) {
        say("DezuzOro: screen device open failed: " + error.description());
        return;
    }
    // Dropped before the swap so that a refused input is not remembered as the current one.
    currentInput_.reset();
    if (!session_->replaceInput(input)) {
        say("DezuzOro: screen device input refused");
        return;
    }
    currentInput_ = input;
    attachedID_ = device->uniqueID;
    const int fps = captureFPS();
    if (session_->setFrameDuration(CaptureFrameDuration{1, fps}))
        say("DezuzOro: capture request " + std::to_string(fps) + " fps");
    session_->startRunning();

    {
        std::lock_guard guard(frameClock_);
        // Back to "no frame yet": the old session's last time would make the next tick see a stall
        // at once.
        lastFrameNs_ = 0;
        inboundWindowStart_ = deps_.clock->now();
        inboundWindowCount_ = 0;
        // A new session's rate is told at once.
        inboundSaid_.reset();
    }
    {
        std::lock_guard guard(nameLock_);
        deviceName_ = device->localizedName;
    }
    say("DezuzOro: screen capture via " + device->localizedName);
    const bool wasStalled = isStalled_.exchange(false);
    std::weak_ptr<DeviceScreenCapture> weak = weak_from_this();
    deps_.mainQueue->post([weak, name = device->localizedName, wasStalled] {
        const auto self = weak.lock();
        // stop() may have come between the post and this run. It is asked again before recovered,
        // since the active callback may itself call stop().
        if (!self || self->stopped_) return;
        std::function<void(const std::string&)> active, recovered;
        {
            std::lock_guard guard(self->callbackLock_);
            active = self->onActive_;
            recovered = self->onRecovered_;
        }
        if (active) active(name);
        if (wasStalled && recovered && !self->stopped_) recovered(name);
    });
}

// Runs on the frame queue. Samples without an image are dropped before they count, so they neither
// feed the rate nor hold off the stall check.
void DeviceScreenCapture::deliver(const CaptureSample& sample) {
    if (!sample.imageBuffer) return;
    framesReceived_.fetch_add(1);
    {
        std::lock_guard guard(frameClock_);
        const auto now = deps_.clock->now();
        lastFrameNs_ = now;
        if (inboundWindowStart_ == 0) inboundWindowStart_ = now;
        ++inboundWindowCount_;
        if (now >= inboundWindowStart_ && now - inboundWindowStart_ >= inboundWindowNs) {
            // Divides by the time that really passed, not by the nominal second: 90 frames over
            // 1.5 s give 60.
            const double fps = static_cast<double>(inboundWindowCount_) * 1e9 / static_cast<double>(now - inboundWindowStart_);
            inboundFps_ = fps;
            // After 60 was told, 65 stays quiet (5 is within 6) and 67 is told. The floor of 1.0
            // keeps the margin at 0.1 or more for rates near zero.
            const bool moved = !inboundSaid_ || std::abs(fps - *inboundSaid_) > 0.1 * std::max(*inboundSaid_, 1.0);
            if (moved || now - inboundSaidNs_ >= inboundRepeatNs) {
                say("DezuzOro: capture inbound " + oneDecimal(fps) + " fps");
                inboundSaid_ = fps;
                inboundSaidNs_ = now;
            }
            inboundWindowStart_ = now;
            inboundWindowCount_ = 0;
        }
    }
    if (sample.presentationTimeNs) {
        const auto now = deps_.clock->now();
        const double lagMs = (static_cast<double>(now) - static_cast<double>(*sample.presentationTimeNs)) / 1e6;
        // A presentation time ahead of the clock, or 5 s or more behind it, is left out of the
        // window; the subtraction is done in doubles so that a negative lag does not wrap.
        if (lagMs > 0 && lagMs < 5000) deliveryLag_.add(lagMs);
    }
    std::function<void(const PixelBuffer&)> callback;
    {
        std::lock_guard guard(callbackLock_);
        callback = onFrame_;
    }
    if (callback) callback(sample.imageBuffer);
}

double DeviceScreenCapture::inboundFps() const {
    const auto now = deps_.clock->now();
    std::lock_guard guard(frameClock_);
    // The clock is read before the lock, so a frame may move the window start past now; the
    // comparison keeps the unsigned difference from wrapping. Past one second the open window
    // answers: 10 frames and then silence read as 5 at 2 s and 2.5 at 4 s.
    if (inboundWindowStart_ == 0 || now <= inboundWindowStart_ || now - inboundWindowStart_ <= inboundWindowNs)
        return inboundFps_;
    return static_cast<double>(inboundWindowCount_) * 1e9 / static_cast<double>(now - inboundWindowStart_);
}

// Logs what the search had to choose from: a device with v=true m=false is present but is not
// taken, as only muxed media counts.
void DeviceScreenCapture::debugDevices(std::string_view tag) {
    std::string entries;
    for (const auto& device : deps_.system->externalDevices()) {
        if (!entries.empty()) entries += ", ";
        entries += device.localizedName;
        entries += "[v=";
        entries += device.hasMediaType(CaptureMediaType::video) ? "true" : "false";
        entries += " m=";
        entries += device.hasMediaType(CaptureMediaType::muxed) ? "true" : "false";
        entries += "]";
    }
    const auto status = static_cast<int>(deps_.system->cameraAuthorization().status());
    say("DezuzOro: " + std::string(tag) + " external=[" + entries + "] auth=" + std::to_string(status));
}

}  // namespace tessaray
