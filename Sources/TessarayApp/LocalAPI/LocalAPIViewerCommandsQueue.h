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
// phone takes waits here, where it is bounded and the viewer is held back, rather than in the
// control client's writer. Key-frame requests skip the line. When the viewer goes, its waiting commands are dropped,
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

    // Commands that may wait. A line that is full takes nothing more (push() answers the command
    // back, and the viewer is held back until the line has room) but a move of the finger that is
    // down, which takes the place of the move waiting last, its own press's: so nothing whole is
    // ever dropped, a touch-down, a release, a key or a button, and every command the line took
    // goes out, in its order. The line is counted from the moment a command arrives, wherever the
    // main executor is.
    static constexpr std::size_t maxWaiting = 64;
    // The drain goes on from a post after this many commands.
    static constexpr std::size_t resumeFromAPostEvery = 32;
    // How long the next command waits for the input before it to leave.
    static constexpr Nanoseconds sendWaitLimit = std::chrono::seconds(2);

    static std::shared_ptr<LocalAPIViewerCommandsQueue> create(Executor& main, Binding binding);

    // What runs, on the main executor, once the line has room again after push() answered a
    // command back. Any thread.
    void setOnRoom(std::function<void()> hook);
    // The command back when the line is full, to be pushed again once `onRoom` has run; none once
    // it is taken (or ignored, once closed). Any thread.
    std::optional<nlohmann::json> push(nlohmann::json command);
    // The viewer went. Any thread.
    void close();

private:
    struct Waiting {
        nlohmann::json command;
        // A contact of a finger already down: a later move of the same press may take its place.
        bool move = false;
    };

    LocalAPIViewerCommandsQueue(Executor& main, Binding binding);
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
    // found it empty, and whether the viewer went; whether the finger is down once the line has
    // gone out, and whether a command was answered back since the line last had room.
    std::mutex lock_;
    std::deque<Waiting> waiting_;
    bool draining_ = false;
    bool closed_ = false;
    bool fingerDownAtEnd_ = false;
    bool roomWanted_ = false;
    std::function<void()> onRoom_;
    // A key-frame request posted to the main executor and not yet run: more come down to it.
    std::atomic<bool> keyframeOnTheWay_{false};
    // Main executor only, from here on.
    const std::shared_ptr<LocalAPIViewerInputHolds> holds_ = std::make_shared<LocalAPIViewerInputHolds>();
    bool running_ = false;
    std::stop_source stop_;
};

}  // namespace tessaray
