#pragma once

#include "DeviceKit/DeviceInfo.h"
#include "DeviceKit/RsdSession.h"
#include "Support/Clock.h"
#include "Support/LastTouchPoint.h"
#include "Support/Task.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaray {

// One engine process for one phone, as the session boot drives it: TunnelSession in the
// application, a fake in tests.
class EngineSession {
public:
    using ExitCallback = std::function<void(std::int32_t status)>;

    virtual ~EngineSession() = default;
    virtual const DeviceInfo& device() const = 0;
    virtual std::string controlBaseURL() const = 0;
    virtual std::optional<RsdSession> rsdSession() const = 0;
    // Called with the exit status when the engine ends by itself (never for a stop()), on any
    // thread.
    virtual void setOnProcessExit(ExitCallback callback) = 0;
    // Throws TunnelError::missingEngine, or std::system_error when it cannot be started.
    // `lastTouch`: the last touch point sent to the phone, where the engine lifts a finger that an
    // engine before it left down (none: no touch was ever sent).
    virtual void start(std::optional<PhoneTouchPoint> lastTouch) = 0;
    // Throws TunnelError::exited, TunnelError::timeout or CancellationError.
    virtual Task<> waitUntilReady(Nanoseconds timeout) = 0;
    // Once ready: true when the control API has not answered for `silence`, false when the
    // engine has ended. Throws CancellationError.
    virtual Task<bool> waitUntilUnresponsive(Nanoseconds silence) = 0;
    // Ends the engine and waits for it; no exit report follows.
    virtual void stop() = 0;
    // Kills a hung engine at once and waits for it; no exit report follows.
    virtual void kill() = 0;
    // Running and answering its control API: false for an engine that has stopped answering.
    virtual bool isAlive() const = 0;
    // How many of the watch's status replies said that the phone is there; it grows while the
    // phone answers through the engine. Any thread.
    virtual std::uint64_t phoneAnswers() const = 0;
};

// Makes the session for a device and the application's port.
using EngineSessionFactory = std::function<std::shared_ptr<EngineSession>(const DeviceInfo& device, int httpPort)>;

// The factory of the application: a TunnelSession for each boot.
EngineSessionFactory tunnelSessionFactory();

}  // namespace tessaray
