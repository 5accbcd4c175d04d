#pragma once

#include "LocalAPIViewerInput.h"
#include "LocalAPIViewerInputHolds.h"
#include "Support/Executor.h"
#include "Support/Task.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tessaray {

class ControlClient;

// One WebSocket viewer's commands, run on the main executor one at a time in arrival order, each
// once the input of the one before has left for the phone: what a viewer sends faster than the
// phone takes waits here, where it can be bounded and dropped, rather than in the control client's
// writer. Key-frame requests skip the line. When the viewer goes, its waiting commands are dropped,
// the running one is stopped (a swipe lifts its finger, typing ends between characters), and what
// the viewer still holds on the phone, by the input that actually went out, is let go.
class LocalAPIViewerCommandsQueue : public std::enable_shared_from_this<LocalAPIViewerCommandsQueue> {
public:
    struct Binding {
        // The control client now, or none. Main executor.
        std::function<std::shared_ptr<ControlClient>()> control;
        // The direct input for a control client.
        LocalAPIViewerInputFactory inputFactory;
        // Runs one command with its direct input made through `inputFactory`.
        std::function<Task<>(nlohmann::json command, LocalAPIViewerInputFactory inputFactory)> run;
    };

    // Commands that may wait. A press that finds the line full is dropped; a release is not. A
    // touch release first drops the finger's contacts and releases waiting (they never went out,
    // and the finger ends lifted); any other command first drops those waiting before the last
    // release of the finger in the line, so that a tap behind a drag's release is not refused for
    // moves that no longer matter. A release that still finds the line full waits past its end,
    // as one let-go of what it and the releases after it name (a touch release the finger, a key
    // release its key), as far as the viewer holds it once the commands before it have gone
    // out. Every command a line has taken goes out, in its order. The line is counted from the
    // moment a command arrives, wherever the main executor is, so a release always lands behind
    // every press the viewer sent before it.
    static constexpr std::size_t maxWaiting = 64;
    // How long the next command waits for the input before it to leave.
    static constexpr Nanoseconds sendWaitLimit = std::chrono::seconds(2);

    static std::shared_ptr<LocalAPIViewerCommandsQueue> create(Executor& main, Binding binding);

    // Any thread; ignored once closed.
    void push(nlohmann::json command);
    // The viewer went. Any thread.
    void close();

private:
    struct Waiting {
        nlohmann::json command;
        // Lets go of this, of what the viewer holds, instead of running a command.
        std::optional<LocalAPIViewerInputHolds::LetGo> letGo;
    };

    LocalAPIViewerCommandsQueue(Executor& main, Binding binding);
    // Under lock_, at a full line.
    void makeRoomFor(const nlohmann::json& command);
    void requestKeyframe(nlohmann::json command);
    void finish();
    void releaseHeld();
    void letGo(const LocalAPIViewerInputHolds::LetGo& what);
    // The viewer's direct input, made as the viewer's own caller.
    std::shared_ptr<LocalAPIViewerInput> inputFor(std::shared_ptr<ControlClient> control) const;
    LocalAPIViewerInputFactory watchedInputFactory() const;
    Task<> untilSent();
    static Task<> drain(std::shared_ptr<LocalAPIViewerCommandsQueue> self);

    Executor& main_;
    const Binding binding_;
    // Whose finger the viewer's touches put down.
    const PhoneFinger::Caller caller_;
    // Any thread, under lock_: the line, whether a drain has been started for it and not yet
    // found it empty, and whether the viewer went.
    std::mutex lock_;
    std::deque<Waiting> waiting_;
    bool draining_ = false;
    bool closed_ = false;
    // A key-frame request posted to the main executor and not yet run: more come down to it.
    std::atomic<bool> keyframeOnTheWay_{false};
    // Main executor only, from here on.
    const std::shared_ptr<LocalAPIViewerInputHolds> holds_ = std::make_shared<LocalAPIViewerInputHolds>();
    bool running_ = false;
    std::stop_source stop_;
};

}  // namespace tessaray
