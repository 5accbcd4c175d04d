#pragma once

// Fakes of what the application controller talks to: engine sessions, the device list and the
// neighbouring subsystems. Each records what it was asked into one shared call log, so that a
// test can read the order of a sequence across them.
#include "DeviceKit/DeviceKitError.h"
#include "DeviceKit/TunnelError.h"
#include "Support/Task.h"
#include "TessarayApp/App/DeviceDirectory.h"
#include "TessarayApp/App/EngineSession.h"
#include "TessarayApp/App/Neighbours.h"
#include "TessarayApp/App/VideoSources.h"

#include <QLabel>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessaray::testing {

struct CallLog {
    std::vector<std::string> calls;
    void add(std::string call) { calls.push_back(std::move(call)); }
};

// How a fake engine behaves once started.
struct EngineBehaviour {
    // Never answers: the wait runs into its time-out.
    struct Silent {};
    // Ends with this status while the boot waits.
    struct Exits {
        std::int32_t status = 1;
    };
    // Answers at once, with or without a session file; with hangsAfter, stops answering that
    // long after it was ready.
    struct Ready {
        std::optional<RsdSession> session;
        std::optional<Nanoseconds> hangsAfter = std::nullopt;
    };
    // start() throws.
    struct Missing {};
    std::variant<Silent, Exits, Ready, Missing> kind = Silent{};
};

class FakeEngineSession final : public EngineSession {
public:
    FakeEngineSession(DeviceInfo device, int httpPort, EngineBehaviour behaviour, std::shared_ptr<CallLog> log)
        : device_(std::move(device)), httpPort_(httpPort), behaviour_(behaviour), log_(std::move(log)) {}

    const DeviceInfo& device() const override { return device_; }
    std::string controlBaseURL() const override { return "http://127.0.0.1:" + std::to_string(httpPort_ + 1); }
    std::optional<RsdSession> rsdSession() const override {
        if (const auto* ready = std::get_if<EngineBehaviour::Ready>(&behaviour_.kind)) return ready->session;
        return std::nullopt;
    }
    void setOnProcessExit(ExitCallback callback) override { onExit_ = std::move(callback); }
    void start(std::optional<PhoneTouchPoint>) override {
        if (std::holds_alternative<EngineBehaviour::Missing>(behaviour_.kind)) throw TunnelError::missingEngine();
        alive_ = true;
    }
    Task<> waitUntilReady(Nanoseconds timeout) override {
        if (std::holds_alternative<EngineBehaviour::Ready>(behaviour_.kind)) co_return;
        if (const auto* exits = std::get_if<EngineBehaviour::Exits>(&behaviour_.kind)) {
            alive_ = false;
            throw TunnelError::exited(exits->status);
        }
        auto wait = sleepFor(timeout);
        co_await std::move(wait);
        throw TunnelError::timeout();
    }
    Task<bool> waitUntilUnresponsive(Nanoseconds silence) override {
        const auto* ready = std::get_if<EngineBehaviour::Ready>(&behaviour_.kind);
        if (!ready || !ready->hangsAfter) {
            // Answers until the boot that watches it is replaced.
            auto forever = sleepFor(std::chrono::hours(24));
            co_await std::move(forever);
            co_return false;
        }
        auto hanging = sleepFor(*ready->hangsAfter + silence);
        co_await std::move(hanging);
        co_return alive_;
    }
    void stop() override {
        alive_ = false;
        onExit_ = nullptr;
        log_->add("session.stop " + device_.udid);
    }
    void kill() override {
        alive_ = false;
        onExit_ = nullptr;
        log_->add("session.kill " + device_.udid);
    }
    bool isAlive() const override { return alive_; }
    std::uint64_t phoneAnswers() const override { return phoneAnswers_; }
    // The engine's status said once more that the phone is there.
    void phoneAnswered() { ++phoneAnswers_; }

    // The engine is stopped (a stop signal) or runs on: it answers nothing meanwhile, and does not end.
    void setStopped(bool stopped) { alive_ = !stopped; }
    // The engine ends by itself.
    void die(std::int32_t status) {
        alive_ = false;
        if (const auto callback = onExit_) callback(status);
    }

private:
    DeviceInfo device_;
    int httpPort_;
    EngineBehaviour behaviour_;
    std::shared_ptr<CallLog> log_;
    ExitCallback onExit_;
    bool alive_ = false;
    std::atomic<std::uint64_t> phoneAnswers_{0};
};

// Makes fake sessions, each with the next behaviour queued (the last one repeats), and keeps them.
class FakeEngines {
public:
    explicit FakeEngines(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    void queue(EngineBehaviour behaviour) { behaviours_.push_back(behaviour); }
    EngineSessionFactory factory() {
        return [this](const DeviceInfo& device, int httpPort) -> std::shared_ptr<EngineSession> {
            EngineBehaviour behaviour = behaviours_.empty() ? EngineBehaviour{} : behaviours_.front();
            if (behaviours_.size() > 1) behaviours_.pop_front();
            auto session = std::make_shared<FakeEngineSession>(device, httpPort, behaviour, log_);
            sessions.push_back(session);
            return session;
        };
    }

    std::vector<std::shared_ptr<FakeEngineSession>> sessions;

private:
    std::shared_ptr<CallLog> log_;
    std::deque<EngineBehaviour> behaviours_;
};

class FakeDeviceDirectory final : public DeviceDirectory {
public:
    DeviceInfo pick(const std::optional<std::string>& udid) override {
        if (pickError) throw *pickError;
        for (const auto& device : devices) {
            if (device.connectionType == "USB" && (!udid || device.udid == *udid)) return device;
        }
        throw DeviceKitError::noDevice();
    }
    DeviceInfo controlPeer(const std::string& udid) override {
        for (const auto& device : devices) {
            if (device.udid == udid && device.connectionType == "Network") return device;
        }
        for (const auto& device : devices) {
            if (device.udid == udid) return device;
        }
        throw DeviceKitError::noDevice();
    }
    std::vector<DeviceInfo> usbDevices() override {
        if (listError) throw *listError;
        std::vector<DeviceInfo> usb;
        for (const auto& device : devices) {
            if (device.connectionType == "USB") usb.push_back(device);
        }
        return usb;
    }

    std::vector<DeviceInfo> devices;
    std::optional<DeviceKitError> pickError;
    // What usbDevices() throws; absent: it answers the USB entries.
    std::optional<DeviceKitError> listError;
};

class FakeWorkflowServices final : public WorkflowServices {
public:
    explicit FakeWorkflowServices(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    QWidget* makePathBar() override { return new QLabel(QStringLiteral("path bar")); }
    QWidget* makeWorkflowStrip() override { return new QLabel(QStringLiteral("timeline")); }
    void wireSidebar(QWidget*, QWidget*, Host wired) override {
        host = std::move(wired);
        log_->add("workflows.wireSidebar");
    }
    void setLatencyProvider(LatencyProvider provider) override { latencyProvider = std::move(provider); }
    void cancelPlayback() override { log_->add("workflows.cancelPlayback"); }
    MirrorRecorder* recorder() override { return mirrorRecorder; }

    Host host;
    // What the mirror view is given as its recorder; none unless a test sets one.
    MirrorRecorder* mirrorRecorder = nullptr;
    LatencyProvider latencyProvider;

private:
    std::shared_ptr<CallLog> log_;
};

class FakeLocalAPI final : public LocalAPIService {
public:
    explicit FakeLocalAPI(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void applyRemoteAccessSetting() override { remoteAccessApplied = true; }
    void installHandlers(GateSlots installed) override { gateSlots = std::move(installed); }
    void installProviders(Providers installed) override { providers = std::move(installed); }
    void start(std::uint16_t port) override {
        log_->add("localAPI.start " + std::to_string(port));
        if (!remoteAccessAppliedAtFirstStart) remoteAccessAppliedAtFirstStart = remoteAccessApplied;
        port_ = port;
        if (readyAtStart) reportReady();
    }
    void stop() override {
        log_->add("localAPI.stop");
        running_ = false;
        if (onStateChanged) onStateChanged();
    }
    // The listener is up: what a real server reports a moment after start().
    void reportReady() {
        running_ = true;
        if (onStateChanged) onStateChanged();
    }
    std::uint16_t port() const override { return port_; }
    bool isRunning() const override { return running_; }
    bool hasH264Subscribers() const override { return false; }
    bool hasFrameSubscribers() const override { return false; }
    void pushFrame(std::string) override {}

    bool remoteAccessApplied = false;
    std::optional<bool> remoteAccessAppliedAtFirstStart;
    GateSlots gateSlots;
    Providers providers;
    // False: start() leaves the server stopped until reportReady().
    bool readyAtStart = true;

private:
    std::shared_ptr<CallLog> log_;
    std::uint16_t port_ = 8090;
    bool running_ = false;
};

class FakeVideoSources final : public VideoSources {
public:
    explicit FakeVideoSources(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void attach(std::weak_ptr<AppDelegate> attached, std::shared_ptr<CaptureSystem>) override { controller = std::move(attached); }
    void start(const std::optional<RsdSession>&, std::uint64_t started) override {
        generation = started;
        log_->add("video.start");
    }
    void restartCapture() override { log_->add("video.restartCapture"); }
    void stop() override { log_->add("video.stop"); }
    void setEngineResting(bool resting) override { log_->add(resting ? "video.rest" : "video.wake"); }
    Figures figures() const override { return currentFigures; }

    // What figures() answers.
    Figures currentFigures;
    // The generation of the latest start().
    std::uint64_t generation = 0;
    // What the screen capture receives; none: there is no capture.
    std::optional<double> inboundFps;
    std::weak_ptr<AppDelegate> controller;

private:
    std::shared_ptr<CallLog> log_;
};

// The AI runs tab, without an agent behind it.
class PanelOnlyAgent final : public AgentServices {
public:
    class Panel final : public AgentPanelView {
    public:
        // The sidebar takes it over.
        QWidget* widget() override { return new QLabel(QStringLiteral("AI runs")); }
        void useEmbeddedPresentation() override {}
        void setPresentationActive(bool) override {}
    };
    std::shared_ptr<AgentPanelView> makePanel() override { return std::make_shared<Panel>(); }
    void wirePanel(AgentPanelView&, Host) override {}
    void configure(Host) override {}
    bool isRunActive() const override { return false; }
    std::shared_ptr<AIPhoneAgentService> service() const override { return nullptr; }
};

}  // namespace tessaray::testing
