/*
 * Adapts a TunnelSession to the EngineSession interface by forwarding each call to the one session
 * it holds. The factory at the end makes the adapter, whose constructor creates the tunnel
 * session; start() is a separate, later call, so a caller can set the exit callback first.
 */
#include "TessarayApp/App/EngineSession.h"

#include "DeviceKit/TunnelSession.h"

namespace tessaray {

namespace {

class TunnelEngineSession final : public EngineSession {
public:
    // Created here and never replaced, so session_ is the same object for the adapter's whole
    // life.
    TunnelEngineSession(const DeviceInfo& device, int httpPort) : session_(TunnelSession::create(device, httpPort)) {}

    const DeviceInfo& device() const override { return session_->device(); }
    std::string controlBaseURL() const override { return session_->controlBaseURL(); }
    std::optional<RsdSession> rsdSession() const override { return session_->rsdSession(); }
    void setOnProcessExit(ExitCallback callback) override { session_->setOnProcessExit(std::move(callback)); }
    void start(std::optional<PhoneTouchPoint> lastTouch) override { session_->start(lastTouch); }
    Task<> waitUntilReady(Nanoseconds timeout) override { return session_->waitUntilReady(timeout); }
    Task<bool> waitUntilUnresponsive(Nanoseconds silence) override { return session_->waitUntilUnresponsive(silence); }
    void stop() override { session_->stop(); }
    void kill() override { session_->kill(); }
    // A hung engine's process still runs, but nothing it was given reaches the phone.
    bool isAlive() const override { return session_->isAnswering(); }
    std::uint64_t phoneAnswers() const override { return session_->phoneAnswers(); }

private:
    std::shared_ptr<TunnelSession> session_;
};

}  // namespace

EngineSessionFactory tunnelSessionFactory() {
    // Captures nothing, so the factory can be copied and called freely; two calls give two
    // independent sessions.
    return [](const DeviceInfo& device, int httpPort) -> std::shared_ptr<EngineSession> {
        return std::make_shared<TunnelEngineSession>(device, httpPort);
    };
}

}  // namespace tessaray
