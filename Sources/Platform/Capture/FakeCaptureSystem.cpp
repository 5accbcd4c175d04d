/*
 * An in-memory capture system driven by its caller: connect(), disconnect(), postRuntimeError()
 * and deliver() play the part of the hardware, while failOpens() and refuseInputs() make coming
 * calls fail. The system, its inputs and its sessions work on one State under one lock. The system
 * refers to session cores only weakly, which lets it stop a session it does not own. Notifications
 * and samples go out after the lock is released, so a callback may call back into the system.
 */
#include "Platform/Capture/FakeCaptureSystem.h"

#include "Platform/Capture/CaptureError.h"

#include <algorithm>

namespace tessaray {

namespace {

// What a session shares with the system, so that a device that goes stops it.
struct SessionCore {
    // queue and handler are set before the core is shared and not changed afterwards, which is why
    // deliver() may read them without the lock.
    std::shared_ptr<Executor> queue;
    CaptureSystem::SampleHandler handler;
    std::shared_ptr<CaptureDeviceInput> input;  // under the system's lock
    bool running = false;                       // under the system's lock
};

}  // namespace

struct FakeCaptureSystem::State {
    mutable std::mutex lock;
    std::vector<CaptureDevice> devices;
    // Planned failures still to come; openInput() counts these down to 0, and replaceInput() does
    // the same with refusingInputs.
    int failingOpens = 0;
    std::string failureDetail;
    int refusingInputs = 0;
    Record record;
    // Weak, so that an entry does not keep a core alive; the loops over this list skip those that
    // have expired.
    std::vector<std::weak_ptr<SessionCore>> sessions;
    CaptureObservers observers;

    // Takes no lock itself: callers already hold `lock`, and locking it twice on one thread is not
    // allowed.
    bool listed(const std::string& uniqueID) const {
        return std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.uniqueID == uniqueID; });
    }
};

// An input does not keep State alive: once the system and its sessions are gone, it reports its
// device as disconnected. Until then it looks the uniqueID up afresh, so a device that is listed
// again counts as connected again.
class FakeCaptureSystem::Input final : public CaptureDeviceInput {
public:
    Input(CaptureDevice device, std::weak_ptr<State> state) : device_(std::move(device)), state_(std::move(state)) {}
    const CaptureDevice& device() const override { return device_; }
    bool deviceIsConnected() const override {
        // Declared before the guard, so that State outlives the lock on its mutex.
        const auto state = state_.lock();
        if (!state) return false;
        std::lock_guard guard(state->lock);
        return state->listed(device_.uniqueID);
    }

private:
    const CaptureDevice device_;
    const std::weak_ptr<State> state_;
};

class FakeCaptureSystem::Session final : public CaptureSession {
public:
    Session(std::shared_ptr<State> state, std::shared_ptr<SessionCore> core)
        : state_(std::move(state)), core_(std::move(core)) {}
    ~Session() override {
        std::lock_guard guard(state_->lock);
        // deliver() may still hold the core for a moment, so the flag is cleared explicitly.
        core_->running = false;
    }

    bool replaceInput(std::shared_ptr<CaptureDeviceInput> input) override {
        std::lock_guard guard(state_->lock);
        // The old input goes even when the new one is refused. After refuseInputs(1), the first
        // call returns false and leaves no input, and the second one succeeds.
        core_->input.reset();
        if (state_->refusingInputs > 0) {
            --state_->refusingInputs;
            return false;
        }
        core_->input = std::move(input);
        return true;
    }
    bool setFrameDuration(CaptureFrameDuration duration) override {
        std::lock_guard guard(state_->lock);
        if (!core_->input) return false;
        state_->record.frameDurations.push_back(duration);
        return true;
    }
    void startRunning() override {
        std::lock_guard guard(state_->lock);
        ++state_->record.starts;
        // The start is counted even when it has no effect: without an input, or with a device no
        // longer listed, running ends up false. device() takes no lock and can be called here;
        // deviceIsConnected() would lock the same mutex again.
        core_->running = core_->input && state_->listed(core_->input->device().uniqueID);
    }
    void stopRunning() override {
        std::lock_guard guard(state_->lock);
        core_->running = false;
    }
    bool isRunning() const override {
        std::lock_guard guard(state_->lock);
        return core_->running;
    }

private:
    const std::shared_ptr<State> state_;
    const std::shared_ptr<SessionCore> core_;
};

FakeCaptureSystem::FakeCaptureSystem() : state_(std::make_shared<State>()) {
    // Permission is granted from the start, so a caller needs no authorization step first.
    authorization_.setStatus(CameraAuthorizationStatus::authorized);
}

std::vector<CaptureDevice> FakeCaptureSystem::externalDevices() {
    std::lock_guard guard(state_->lock);
    ++state_->record.discoveries;
    return state_->devices;
}

std::shared_ptr<CaptureDeviceInput> FakeCaptureSystem::openInput(const CaptureDevice& device) {
    std::lock_guard guard(state_->lock);
    // An unlisted device fails before failingOpens is looked at, so it uses up no planned failure.
    // After failOpens(2, ...), two opens of listed devices throw and the third is recorded and
    // succeeds.
    if (!state_->listed(device.uniqueID)) throw CaptureError(CaptureError::Kind::deviceUnavailable, device.localizedName);
    if (state_->failingOpens > 0) {
        --state_->failingOpens;
        throw CaptureError(CaptureError::Kind::openFailed, state_->failureDetail);
    }
    state_->record.opened.push_back(device.uniqueID);
    return std::make_shared<Input>(device, state_);
}

std::unique_ptr<CaptureSession> FakeCaptureSystem::makeSession(std::shared_ptr<Executor> sampleQueue, SampleHandler handler) {
    auto core = std::make_shared<SessionCore>();
    core->queue = std::move(sampleQueue);
    core->handler = std::move(handler);
    std::lock_guard guard(state_->lock);
    state_->sessions.push_back(core);
    return std::make_unique<Session>(state_, core);
}

CaptureSystem::ObserverToken FakeCaptureSystem::addObserver(CaptureNotifications notifications) {
    return state_->observers.add(std::move(notifications));
}

void FakeCaptureSystem::removeObserver(ObserverToken token) { state_->observers.remove(token); }

// Replaces the list silently: unlike connect() and disconnect(), it notifies no observer, and
// running sessions are not stopped.
void FakeCaptureSystem::setDevices(std::vector<CaptureDevice> devices) {
    std::lock_guard guard(state_->lock);
    state_->devices = std::move(devices);
}

void FakeCaptureSystem::connect(const CaptureDevice& device) {
    {
        std::lock_guard guard(state_->lock);
        state_->devices.push_back(device);
    }
    // The device is listed by now, so an observer that asks externalDevices() finds it.
    state_->observers.deviceConnected(device);
}

void FakeCaptureSystem::disconnect(const std::string& uniqueID) {
    std::optional<CaptureDevice> gone;
    {
        std::lock_guard guard(state_->lock);
        const auto found = std::find_if(state_->devices.begin(), state_->devices.end(),
                                        [&](const auto& d) { return d.uniqueID == uniqueID; });
        if (found == state_->devices.end()) return;
        // Copied because the erase invalidates `found`, while the observers are told of the device
        // after the lock is released.
        gone = *found;
        state_->devices.erase(found);
        for (const auto& weak : state_->sessions)
            if (const auto core = weak.lock(); core && core->input && core->input->device().uniqueID == uniqueID)
                core->running = false;
    }
    state_->observers.deviceDisconnected(*gone);
}

void FakeCaptureSystem::failOpens(int count, std::string detail) {
    std::lock_guard guard(state_->lock);
    state_->failingOpens = count;
    state_->failureDetail = std::move(detail);
}

void FakeCaptureSystem::refuseInputs(int count) {
    std::lock_guard guard(state_->lock);
    state_->refusingInputs = count;
}

void FakeCaptureSystem::postRuntimeError(const std::string& message) {
    {
        std::lock_guard guard(state_->lock);
        // The error names no session, so all live ones stop, whatever their device, before the
        // observers hear of it.
        for (const auto& weak : state_->sessions)
            if (const auto core = weak.lock()) core->running = false;
    }
    state_->observers.sessionRuntimeError(message);
}

int FakeCaptureSystem::deliver(const CaptureSample& sample) {
    // Strong references keep the cores alive for the posting below, which runs without the lock.
    std::vector<std::shared_ptr<SessionCore>> receivers;
    {
        std::lock_guard guard(state_->lock);
        for (const auto& weak : state_->sessions)
            if (auto core = weak.lock(); core && core->running) receivers.push_back(std::move(core));
    }
    // Handler and sample are copied into the task, so it needs neither the core nor the session
    // when it runs. A session stopped after this point can still have its handler called.
    for (const auto& core : receivers)
        core->queue->post([handler = core->handler, sample] { handler(sample); });
    // Counts the sessions the sample was posted to; their handlers may not have run yet.
    return static_cast<int>(receivers.size());
}

FakeCaptureSystem::Record FakeCaptureSystem::record() const {
    std::lock_guard guard(state_->lock);
    return state_->record;
}

bool FakeCaptureSystem::anySessionRunning() const {
    std::lock_guard guard(state_->lock);
    return std::any_of(state_->sessions.begin(), state_->sessions.end(), [](const auto& weak) {
        const auto core = weak.lock();
        return core && core->running;
    });
}

}  // namespace tessaray
