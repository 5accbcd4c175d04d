// The controller's session members: boot and its retries, the connecting overlay, boot failures,
// the restart of a dead engine, and sleep and wake.
#include "TessarayApp/App/AppDelegate.h"

#include "DeviceKit/DeviceKitError.h"
#include "Support/StderrLine.h"
#include "TessarayApp/App/SessionTexts.h"
#include "TessarayApp/Chrome/ConnectingOverlay.h"
#include "TessarayApp/Chrome/InfoBadge.h"
#include "TessarayApp/Chrome/QtText.h"
#include "TessarayApp/Chrome/StatusChip.h"
#include "TessarayApp/Mirror/FrameView.h"
#include "TessarayApp/Onboarding/FirstUseHintsOverlay.h"

#include <csignal>

namespace tessaray {

namespace {


}  // namespace

// This and the next four accessors take bootLock_ themselves, so they must not be called while it
// is held. Each returns a copy that another thread may make out of date at once; a decision that
// needs several fields together has to read them under one lock.
std::int64_t AppDelegate::recoveryAttempt() const {
    std::lock_guard lock(bootLock_);
    return bootState_.recoveryAttempt;
}

std::int64_t AppDelegate::engineRecoveryAttempt() const {
    std::lock_guard lock(bootLock_);
    return bootState_.engineRecoveryAttempt;
}

bool AppDelegate::didRevealMirror() const {
    std::lock_guard lock(bootLock_);
    return bootState_.didRevealMirror;
}

// The caller gets shared ownership, so the session object stays valid even if a boot or
// stopSession takes it out of the state meanwhile.
std::shared_ptr<EngineSession> AppDelegate::session() const {
    std::lock_guard lock(bootLock_);
    return bootState_.session;
}

std::uint64_t AppDelegate::currentGeneration() const {
    std::lock_guard lock(bootLock_);
    return bootState_.generation;
}

// The generation is compared when the work runs on the main executor, not when it is posted. Work
// posted by generation 4 is dropped if a new boot or stopSession has made it 5 in between. The
// lock is already released when the work starts, so the work may take it.
void AppDelegate::postIfCurrent(std::uint64_t generation, std::function<void(AppDelegate&)> work) {
    dependencies_.mainExecutor->post([weak = weak_from_this(), generation, work = std::move(work)] {
        const auto self = weak.lock();
        if (self && self->currentGeneration() == generation) work(*self);
    });
}

// The device is looked up on the boot executor, away from the caller. The generation is noted
// before the lookup, so a failure that arrives after another boot has begun is not shown.
void AppDelegate::boot(std::optional<std::string> udid) {
    dependencies_.bootExecutor->post([weak = weak_from_this(), udid = std::move(udid)] {
        const auto self = weak.lock();
        if (!self) return;
        const std::uint64_t generation = self->currentGeneration();
        try {
            const DeviceInfo device = self->dependencies_.devices->pick(udid);
            self->startBootTask(device, BootOrigin::automatic);
        } catch (const DeviceKitError& error) {
            self->presentBootFailure(error.description(), generation);
            writeStderrLine(std::string(SessionTexts::bootFailedPrefix) + error.description());
        }
    });
}

void AppDelegate::boot(const DeviceInfo& device, BootOrigin origin) { startBootTask(device, origin); }

// Every boot with a known device comes through here. Taking out the old task, raising the
// generation and storing the new task happen under one lock, so no other thread sees a mix of two
// boots. With generation 7 running, the new boot gets 8 and whatever was posted for 7 is dropped.
void AppDelegate::startBootTask(DeviceInfo device, BootOrigin origin) {
    std::optional<SpawnedTask<void>> previous;
    {
        std::lock_guard lock(bootLock_);
        previous = std::exchange(bootState_.task, std::nullopt);
        // Only a choice by the user gives back the full number of retries. An automatic boot keeps
        // the count, or a failing phone could be retried without end.
        if (origin == BootOrigin::user) bootState_.recoveryAttempt = 0;
        const std::uint64_t generation = ++bootState_.generation;
        bootState_.task = spawn(*dependencies_.bootExecutor, bootChain(shared_from_this(), std::move(device), generation));
    }
    // A new boot replaces the one running: it never gets to show, retry or count anything. The
    // stop runs outside the lock, since what it wakes may take the lock.
    if (previous) previous->cancel();
}

// Each pass of the loop is one attempt: stop the old session, open a new one, wait until it is
// ready, then either watch it or pause and try again. The parameters are taken by value because
// the coroutine outlives the call that made it. After every stretch without the lock the
// generation is compared again, since a newer boot may have taken over.
Task<> AppDelegate::bootChain(std::shared_ptr<AppDelegate> self, DeviceInfo device, std::uint64_t generation) {
    for (;;) {
        std::shared_ptr<EngineSession> previous;
        {
            std::lock_guard lock(self->bootLock_);
            if (generation != self->bootState_.generation) co_return;
            // Clearing both flags makes engineExited ignore exits while this attempt waits, as the
            // wait reports them itself.
            self->bootState_.didRevealMirror = false;
            self->bootState_.engineReady = false;
            self->bootState_.lastBootDevice = device;
            previous = std::exchange(self->bootState_.session, nullptr);
        }
        // The old engine is stopped outside the lock and before its successor is made.
        if (previous) previous->stop();
        self->postIfCurrent(generation, [device](AppDelegate& app) {
            app.showConnecting(device);
            if (app.window_) app.window_->setWindowTitle(QString::fromStdString(device.name.value_or("Tessaray")));
        });

        DeviceInfo peer = device;
        try {
            // A failed lookup is not fatal: the attempt goes on with the device as it was chosen.
            peer = self->dependencies_.devices->controlPeer(device.udid);
        } catch (const DeviceKitError&) {
        }
        // This selects only the wording of the connection states; the session is opened the same
        // way for both.
        const bool usb = peer.connectionType == "USB";
        self->postIfCurrent(generation, [usb](AppDelegate& app) {
            app.applyConnectionState(
                ConnectionState::openingTunnel(std::string(usb ? SessionTexts::usbTunnel : SessionTexts::wifiTunnel)));
        });

        // The error is kept and handled further down, because a coroutine may not await inside a
        // catch block and the retry needs a pause. Failures in making, starting and awaiting the
        // session so share one path.
        std::exception_ptr failure;
        std::shared_ptr<EngineSession> current;
        try {
            current = self->dependencies_.makeSession(peer, self->sessionPort());
            current->start(self->control_->lastTouchSent());
        } catch (...) {
            failure = std::current_exception();
            current.reset();
        }
        if (current) {
            current->setOnProcessExit([weak = std::weak_ptr<AppDelegate>(self), generation](std::int32_t status) {
                const auto owner = weak.lock();
                if (!owner) return;
                // The exit is passed on to the main executor, where engineExited compares the
                // generation. The weak pointer keeps the session's handler from holding the
                // controller alive.
                owner->dependencies_.mainExecutor->post([weak, generation, status] {
                    if (const auto app = weak.lock()) app->engineExited(generation, status);
                });
            });
            bool superseded = false;
            {
                std::lock_guard lock(self->bootLock_);
                // A newer boot or stopSession may have come while the session was being made. It
                // could not see this session, so it is stopped here, not stored.
                superseded = generation != self->bootState_.generation;
                if (!superseded) self->bootState_.session = current;
            }
            if (superseded) {
                current->stop();
                co_return;
            }
            self->control_->setBaseURL(current->controlBaseURL());
            try {
                auto ready = current->waitUntilReady(readyTimeout);
                co_await std::move(ready);
            } catch (const CancellationError&) {
                // Cancellation must leave the coroutine. Treated as a failure, it would be counted
                // and retried.
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
        }

        if (!failure) {
            self->postIfCurrent(generation, [usb](AppDelegate& app) {
                app.applyConnectionState(
                    ConnectionState::attachingHID(std::string(usb ? SessionTexts::usbControls : SessionTexts::wifiControls)));
            });
            const auto rsd = current->rsdSession();
            if (rsd) self->control_->setHidSocketPath(rsd->hidSocketPath);
            if (self->dependencies_.video) self->dependencies_.video->start(rsd, generation);
            self->postIfCurrent(generation, [](AppDelegate& app) {
                app.applyConnectionState(ConnectionState::startingCapture());
                if (app.mirrorView_) app.mirrorView_->setFocus();
            });
            {
                std::lock_guard lock(self->bootLock_);
                if (generation != self->bootState_.generation) co_return;
                // Being ready gives the next failure its full retries again. From here on
                // engineExited treats an exit as a death, even before the first frame.
                self->bootState_.recoveryAttempt = 0;
                self->bootState_.engineReady = true;
            }
            // The boot watches its engine until a newer boot replaces it: one that stops
            // answering (stopped, or stuck) would otherwise hold the phone for ever. The watch
            // lasts as long as the engine, so it holds the controller weakly and reports on the
            // main thread: the controller must never be kept alive, or end, on this task.
            const auto main = self->dependencies_.mainExecutor;
            const std::weak_ptr<AppDelegate> owner = self;
            self.reset();
            auto watching = current->waitUntilUnresponsive(engineAnswerLimit);
            if (co_await std::move(watching)) {
                // The session travels with the report, so that engineHung kills the engine that
                // was watched and not a later one.
                main->post([owner, current, generation] {
                    if (const auto app = owner.lock()) app->engineHung(current, generation);
                });
            }
            co_return;
        }

        const std::string description = SessionTexts::describe(failure);
        bool giveUp = false;
        {
            std::lock_guard lock(self->bootLock_);
            if (generation != self->bootState_.generation) co_return;
            // Starting from 0, the first failure makes the count 1 and the second makes it 2; the
            // third finds 2 and gives up, which is three attempts in all. The count then stays at
            // 2 until the user starts a boot or an engine becomes ready.
            giveUp = self->bootState_.recoveryAttempt > 1;
            if (!giveUp) ++self->bootState_.recoveryAttempt;
        }
        if (giveUp) {
            self->presentBootFailure(description, generation);
            writeStderrLine(std::string(SessionTexts::bootFailedPrefix) + description);
            co_return;
        }
        self->postIfCurrent(generation, [](AppDelegate& app) {
            app.applyConnectionState(
                ConnectionState::recovering(std::string(SessionTexts::retryMessage), app.recoveryAttempt()));
        });
        // A cancelled pause ends this boot: a newer one has taken over.
        auto pause = sleepFor(retryPause);
        co_await std::move(pause);
        std::lock_guard lock(self->bootLock_);
        // The generation rises between attempts too, so late posts and exit reports of the failed
        // one are ignored. The local copy follows it: after 5 fails, the next pass runs as 6. The
        // lock is released at the end of the loop body, before the next pass takes it.
        if (generation != self->bootState_.generation) co_return;
        generation = ++self->bootState_.generation;
    }
}

void AppDelegate::presentBootFailure(const std::string& description, std::uint64_t generation) {
    postIfCurrent(generation, [message = SessionTexts::friendlyError(description)](AppDelegate& app) {
        // The device is copied under the lock and the lock released before any view is touched.
        std::optional<DeviceInfo> lastDevice;
        {
            std::lock_guard lock(app.bootLock_);
            lastDevice = app.bootState_.lastBootDevice;
        }
        // The overlay carries the error when there is a device to show it for. If no boot has
        // named one, as when the very first lookup fails, the picker and a status message take its
        // place.
        if (!app.connecting_ && lastDevice) app.showConnecting(*lastDevice);
        if (!app.connecting_) {
            // The picker first: its state line would otherwise replace the error.
            app.showDevicePicker();
            app.showStatusMessage(QStringLiteral("error: ") + QString::fromStdString(message));
            return;
        }
        app.applyConnectionState(ConnectionState::failed(std::string(SessionTexts::bootFailureTitle), message));
    });
}

// An earlier overlay is replaced, not reused, and removed later because its own retry button may
// have led here. Call this on the main thread only; bootChain reaches it through postIfCurrent.
void AppDelegate::showConnecting(const DeviceInfo& device) {
    if (!contentView_) return;
    if (connecting_) {
        connecting_->hide();
        connecting_->deleteLater();
    }
    connecting_ = new ConnectingOverlay(contentView_);
    connecting_->show(device, qtText(SessionTexts::openingStep));
    QStringList opening;
    for (const auto line : ConnectionState::lines(ConnectionState::StepList::opening)) opening.push_back(qtText(line));
    connecting_->stepsLabel()->setText(opening.join(QLatin1Char('\n')));
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    connecting_->onRetry = [weak] {
        const auto self = weak.lock();
        if (!self) return;
        std::optional<DeviceInfo> lastDevice;
        {
            std::lock_guard lock(self->bootLock_);
            lastDevice = self->bootState_.lastBootDevice;
        }
        // The lock is released before the boot, which takes it again. As a user's boot, it resets
        // the retry count.
        if (lastDevice) self->boot(*lastDevice, BootOrigin::user);
    };
    connecting_->onBack = [weak] {
        const auto self = weak.lock();
        if (!self) return;
        if (self->connecting_) {
            self->connecting_->hide();
            self->connecting_->deleteLater();
            self->connecting_ = nullptr;
        }
        // Stopping before the picker opens makes the posts of the cancelled boot out of date, so
        // none of them can put the connecting overlay or an error over the picker.
        self->stopSession();
        self->showDevicePicker();
    };
    connecting_->raise();
    const std::string name = device.name.value_or("iPhone");
    if (deviceBadge_) deviceBadge_->set(QStringLiteral("iphone"), QString::fromStdString(name), qtText(SessionTexts::connectingTooltip));
    layoutMirrorChildren();
    // The name is kept for the diagnostics and the local API status. A device without one is
    // called iPhone here.
    cachedDeviceName_ = name;
    applyConnectionState(ConnectionState::openingTunnel(std::string(SessionTexts::linking)));
}

// The task and session are taken out under the lock but stopped outside it, since what they wake
// may need the lock. The last device stays known, so it can still be booted again.
void AppDelegate::stopSession() {
    std::shared_ptr<EngineSession> stopped;
    std::optional<SpawnedTask<void>> running;
    {
        std::lock_guard lock(bootLock_);
        running = std::exchange(bootState_.task, std::nullopt);
        // Whatever the cancelled boot still posts or reports is now out of date.
        ++bootState_.generation;
        stopped = std::exchange(bootState_.session, nullptr);
    }
    if (running) running->cancel();
    if (stopped) stopped->stop();
}

void AppDelegate::revealMirrorIfNeeded(std::uint64_t generation) {
    {
        std::lock_guard lock(bootLock_);
        // Once the mirror is revealed, later calls for the same boot end here without posting
        // anything.
        if (generation != bootState_.generation || bootState_.didRevealMirror) return;
    }
    postIfCurrent(generation, [generation](AppDelegate& app) { app.hideConnecting(generation); });
}

void AppDelegate::hideConnecting(std::uint64_t generation) {
    if (connecting_) {
        ConnectingOverlay* overlay = connecting_;
        // The connection is made before the fade starts, so its end cannot be missed. The overlay
        // then deletes itself, and with the field cleared a new connecting overlay can open while
        // the old one still fades.
        QObject::connect(overlay, &ConnectingOverlay::fadedOut, overlay, &QObject::deleteLater);
        overlay->hideAnimated();
        connecting_ = nullptr;
    }
    {
        std::lock_guard lock(bootLock_);
        bootState_.didRevealMirror = true;
    }
    phoneLiveness_.restart();
    applyConnectionState(ConnectionState::connected(codecLabel_));
    // The hints wait for the next turn of the event loop: the first picture's paint, asked for
    // before this reveal, goes first (building the hints takes tens of milliseconds on a loaded
    // machine).
    dependencies_.mainExecutor->post([weak = weak_from_this()] {
        if (const auto self = weak.lock()) FirstUseHintsOverlay::showOnce(self->contentView_, self->dependencies_.mainExecutor);
    });
    // An engine that dies soon after each first frame must not restart for ever.
    steadyMirrorTimer_.cancel();
    // The restart count returns to 0 only if the same boot is still showing its mirror after this
    // time. An engine that dies earlier leaves the count standing, so repeated early deaths reach
    // the limit in handleEngineDeath.
    steadyMirrorTimer_ = dependencies_.mainExecutor->postAfter(steadyMirror, [weak = weak_from_this(), generation] {
        const auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->bootLock_);
        if (generation == self->bootState_.generation && self->bootState_.didRevealMirror)
            self->bootState_.engineRecoveryAttempt = 0;
    });
}

// Deliberate stops do not count as deaths: a new boot, a retry and stopSession each raise the
// generation before the old session is stopped, so its exit report no longer matches. The lock
// ends before handleEngineDeath, which takes it again.
void AppDelegate::engineExited(std::uint64_t generation, std::int32_t code) {
    {
        std::lock_guard lock(bootLock_);
        // A boot that still waits sees the exit through its own wait. A ready engine that dies
        // before the first frame is a death too: nothing else would ever notice it.
        if (generation != bootState_.generation || !(bootState_.didRevealMirror || bootState_.engineReady)) return;
    }
    writeStderrLine(SessionTexts::engineExitedLine(code));
    handleEngineDeath(code);
}

void AppDelegate::engineHung(const std::shared_ptr<EngineSession>& session, std::uint64_t generation) {
    {
        std::lock_guard lock(bootLock_);
        if (generation != bootState_.generation) return;
    }
    writeStderrLine(SessionTexts::engineHungLine);
    // No exit report follows a kill: the restart is posted here, as an exit would post it.
    session->kill();
    // If another boot starts before this runs, the generation differs and no second restart
    // follows. SIGKILL takes the place of the exit code.
    postIfCurrent(generation, [](AppDelegate& app) { app.handleEngineDeath(SIGKILL); });
}

// Exits and hangs both end here, on the main thread. The outcome is a restart with the last
// device, or a failed state when there is no device or the restarts are used up.
void AppDelegate::handleEngineDeath(std::int32_t code) {
    // What still waits to be sent was meant for the engine that died; its successor must not
    // receive those taps seconds late. Releases still go.
    control_->dropQueuedInput();
    std::optional<DeviceInfo> lastDevice;
    bool gaveUp = false;
    std::int64_t attempt = 0;
    {
        std::lock_guard lock(bootLock_);
        lastDevice = bootState_.lastBootDevice;
        if (lastDevice) {
            gaveUp = bootState_.engineRecoveryAttempt > 1;
            // Starting from 0, the first death gives attempt 1 and the second attempt 2; the third
            // finds 2 and gives up. Giving up sets the count to 0, so a later retry by the user
            // begins with both restarts available.
            bootState_.engineRecoveryAttempt = gaveUp ? 0 : bootState_.engineRecoveryAttempt + 1;
            attempt = bootState_.engineRecoveryAttempt;
        }
    }
    const std::string title(SessionTexts::engineFailureTitle);
    if (!lastDevice) {
        applyConnectionState(ConnectionState::failed(title, SessionTexts::engineDiedWithoutDevice(code)));
        return;
    }
    if (gaveUp) {
        // The overlay is normally gone once the mirror is revealed, and it holds the retry and
        // back actions the user now needs.
        if (!connecting_) showConnecting(*lastDevice);
        applyConnectionState(ConnectionState::failed(title, std::string(SessionTexts::engineGaveUp)));
        return;
    }
    applyConnectionState(ConnectionState::recovering(std::string(SessionTexts::engineRestartMessage), attempt));
    boot(*lastDevice, BootOrigin::automatic);
}

void AppDelegate::installSessionHealthObservers() {
    if (!dependencies_.sleepWake) return;
    // What addObserver returns is stored with the controller; the observer itself holds the
    // controller only weakly.
    sleepObservers_.push_back(dependencies_.sleepWake->addObserver([weak = weak_from_this()](SleepWakeSource::Transition transition) {
        if (const auto self = weak.lock()) self->sleepWakeChanged(transition);
    }));
}

void AppDelegate::sleepWakeChanged(SleepWakeSource::Transition transition) {
    if (transition == SleepWakeSource::Transition::willSleep) {
        writeStderrLine(SessionTexts::willSleepLine);
        showStatusMessage(qtText(SessionTexts::sleepStatus));
        return;
    }
    writeStderrLine(SessionTexts::didWakeLine);
    applyConnectionState(ConnectionState::recovering(std::string(SessionTexts::wakeMessage), 1));
    if (dependencies_.video) dependencies_.video->restartCapture();
    std::shared_ptr<EngineSession> current;
    std::optional<DeviceInfo> lastDevice;
    bool revealed = false;
    std::uint64_t generation = 0;
    {
        // All four values are read under one lock, so they describe the same boot.
        std::lock_guard lock(bootLock_);
        current = bootState_.session;
        lastDevice = bootState_.lastBootDevice;
        revealed = bootState_.didRevealMirror;
        generation = bootState_.generation;
    }
    // An engine that died during sleep is booted again at once. With no session stored, nothing is
    // started here.
    if (current && !current->isAlive() && lastDevice) {
        boot(*lastDevice, BootOrigin::automatic);
        return;
    }
    // Before the first frame, the boot still running sets its own states, so none is restored
    // here.
    if (!revealed) return;
    // The recovering state gives way to connected after a short wait, unless another boot or a
    // stop has changed the generation meanwhile.
    dependencies_.mainExecutor->postAfter(wakeSettle, [weak = weak_from_this(), generation] {
        const auto self = weak.lock();
        if (self && self->currentGeneration() == generation)
            self->applyConnectionState(ConnectionState::connected(self->codecLabel_));
    });
}

}  // namespace tessaray
