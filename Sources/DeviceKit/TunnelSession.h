#pragma once

#include "DeviceInfo.h"
#include "RsdSession.h"
#include "TunnelError.h"
#include "Support/ChildProcess.h"
#include "Support/Clock.h"
#include "Support/LastTouchPoint.h"
#include "Support/Task.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tessaray {

class HttpClient;

// The application's handle on one running engine process for one phone: it finds the engine,
// frees the engine's control port, starts the engine, copies its output to standard error, waits
// until it answers and has written its session file, reports its exit and stops it.
//
// start() and stop() run on the caller's thread (stop() blocks until the engine has gone); the
// exit report arrives on the main executor; waitUntilReady runs on the caller's task. Releasing
// the session stops the engine.
class TunnelSession : public std::enable_shared_from_this<TunnelSession> {
public:
    using ExitCallback = std::function<void(std::int32_t status)>;

    // The pause between status asks until the engine first answers. An engine comes up tens of
    // milliseconds after its start, so a longer pause is mostly time the first frame waits: the
    // video sources start only once the engine answers. An ask that finds nothing listening is
    // refused at once and costs next to nothing.
    static constexpr Nanoseconds statusPollInterval = std::chrono::milliseconds(10);
    static constexpr Nanoseconds sessionFileWait = std::chrono::seconds(5);
    // How long the engine has to end after the termination signal before it is killed.
    static constexpr Nanoseconds stopGrace = std::chrono::seconds(2);
    // How often a ready engine's status is asked while it is watched.
    static constexpr Nanoseconds watchInterval = std::chrono::seconds(1);
    // A watched engine that has not answered for this long is not answering (see isAnswering()).
    static constexpr Nanoseconds answerGap = std::chrono::seconds(2);

    // Where resolveEngine() looks; resolveEngine() fills it from the process.
    struct EngineSearch {
        // TESSARAY_ENGINE.
        std::optional<std::string> overridePath;
        // The application's own executable, when known.
        std::optional<std::filesystem::path> executable;
        std::filesystem::path currentDirectory;
    };

    // `httpPort` is the application's own API port P (1...65534); the engine gets P + 1.
    static std::shared_ptr<TunnelSession> create(DeviceInfo device, int httpPort);
    ~TunnelSession();
    TunnelSession(const TunnelSession&) = delete;
    TunnelSession& operator=(const TunnelSession&) = delete;

    const DeviceInfo& device() const { return device_; }
    int httpPort() const { return httpPort_; }
    // "http://127.0.0.1:" and P + 1; after start(), the port the engine was given, which is a
    // free one when another running application's engine holds P + 1.
    std::string controlBaseURL() const;
    // The engine's session file, once waitUntilReady found it.
    std::optional<RsdSession> rsdSession() const;
    // Called on the main executor with the exit status (the exit code, or the signal's number)
    // when the engine ends by itself; never for a stop(). An exit that came before the callback
    // was set is reported once it is set.
    void setOnProcessExit(ExitCallback callback);

    // The first executable file of: TESSARAY_ENGINE; the application's folder + TessarayEngine;
    // bin/TessarayEngine in the application's folder and the folders above it (ten in all); and
    // bin/TessarayEngine in the current directory and its parent.
    static std::optional<std::filesystem::path> resolveEngine();
    static std::optional<std::filesystem::path> resolveEngine(const EngineSearch& where);

    // The engine's variable for the last touch point sent to the phone: "X,Y".
    static constexpr std::string_view lastTouchVariable = "TESSARAY_LAST_TOUCH";

    // Starts the engine for the device. Throws TunnelError::missingEngine without an engine, or
    // std::system_error when it cannot be started. Call once. `lastTouch` is the last touch point
    // sent to an engine before this one: a finger that engine left down is lifted there, not at
    // the middle of the screen.
    void start(std::optional<PhoneTouchPoint> lastTouch = std::nullopt);
    // Polls the engine's status every 250 ms until it answers 200, then waits up to 5 s for its
    // session file. Throws TunnelError::exited when the engine has ended, TunnelError::timeout
    // without a 200 within `timeout`, CancellationError when the task is cancelled.
    Task<> waitUntilReady(Nanoseconds timeout);
    // Asks the engine's status every second. Answers true once no request has been answered
    // with 200 for `silence` (the engine hangs: stopped, or stuck in its event loop), false when
    // the engine has ended (its exit is reported as usual). Throws CancellationError.
    // Each reply meanwhile that says the engine's phone is there (its foreground monitor is
    // connected and its stream had a datagram from the phone, a picture or a report, since the
    // reply before) adds one to phoneAnswers().
    Task<bool> waitUntilUnresponsive(Nanoseconds silence);
    // How many watched status replies said the phone was there. Any thread.
    std::uint64_t phoneAnswers() const { return phoneAnswers_.load(std::memory_order_relaxed); }
    // Ends the engine (termination signal, then a kill after 2 s) without reporting its exit.
    void stop();
    // Kills the engine at once, as a hung one cannot act on the termination signal, without
    // reporting its exit.
    void kill();
    bool isAlive() const;
    // Alive, not stopped by a signal, and the watch has had an answer within the answer gap: false
    // from the moment the engine is stopped, and while it is stuck, before the watch gives up on
    // it. Any thread.
    bool isAnswering() const;
    // The engine's process identifier while it is held.
    std::optional<pid_t> processIdentifier() const;

private:
    TunnelSession(DeviceInfo device, int httpPort);
    static Task<> pollUntilReady(std::shared_ptr<TunnelSession> self, Nanoseconds timeout);
    static Task<bool> watchStatus(std::shared_ptr<TunnelSession> self, Nanoseconds silence);
    struct StatusAnswer {
        bool ok = false;          // a 200 reply
        bool monitorConnected = false;               // the engine's foreground monitor is connected
        std::optional<std::uint64_t> packetsReceived;  // the datagrams the engine's stream had
    };
    // One GET of the status within `timeout`.
    Task<StatusAnswer> statusAnswers(HttpClient& http, Nanoseconds timeout) const;
    void end(Nanoseconds grace);
    void reportExit(std::int32_t status);
    std::shared_ptr<ChildProcess> heldProcess() const;

    const DeviceInfo device_;
    const int httpPort_;

    mutable std::mutex mutex_;
    std::string controlBaseURL_;
    std::optional<RsdSession> rsdSession_;
    ExitCallback onProcessExit_;
    // The engine ended while no callback was set.
    std::optional<std::int32_t> unreportedExit_;
    // Shared with the readiness wait, which may look at the process while stop() lets it go.
    std::shared_ptr<ChildProcess> process_;
    // Set by stop() and kill(): an exit that comes after it is no death. The held process alone
    // cannot tell, for an engine that ends at once may be reaped before start() holds it.
    bool ended_ = false;
    std::atomic<std::uint64_t> phoneAnswers_{0};
    std::atomic<bool> silent_{false};
};

}  // namespace tessaray
