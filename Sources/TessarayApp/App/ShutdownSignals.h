#pragma once

#include "Support/UniqueFd.h"

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace tessaray {

// Turns SIGINT and SIGTERM into a call on the GUI thread, through a pipe that the handler writes
// to and the event loop watches, so that a killed application still shuts down in order (and
// stops its engine). The handlers are installed when it is made, first thing in the program, so
// that a signal that comes while the application is still being set up waits in the pipe instead
// of ending the process. One per process; the default handling comes back when it is destroyed.
//
// A signal that comes during the start-up (before startUpEnded()) is also watched by a thread of
// its own: the set-up can wait on what no signal interrupts (the X server, a bus, a lock, a
// driver), so when the program has not ended in order within `startUpQuitLimit` of that signal,
// the thread runs the cleanup given to beforeEndingAtOnce() and ends the process by the signal's
// default action. Signals after the start-up are the event loop's alone: its quit is bounded.
class ShutdownSignals final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultStartUpQuitLimit{2000};

    explicit ShutdownSignals(std::chrono::milliseconds startUpQuitLimit = defaultStartUpQuitLimit);
    ~ShutdownSignals() override;

    // From the GUI thread once the application object exists: `onSignal` runs there once per
    // signal that arrives, those that came before this call included.
    void listen(std::function<void()> onSignal);
    // From the GUI thread's event loop: the start-up is over.
    void startUpEnded();
    // What a process ended at once must not leave behind; it runs on the watch's thread.
    void beforeEndingAtOnce(std::function<void()> cleanup);

private:
    void drain();
    void watch();
    [[noreturn]] void endAtOnce(int number);

    const std::chrono::milliseconds startUpQuitLimit_;
    UniqueFd readEnd_;
    UniqueFd watchReadEnd_;
    // Written once, by the destructor: the watch ends.
    UniqueFd stopReadEnd_;
    UniqueFd stopWriteEnd_;
    // Owned by the application object, which may go first.
    QPointer<QSocketNotifier> notifier_;
    std::function<void()> onSignal_;
    std::mutex cleanupLock_;
    std::function<void()> cleanup_;
    std::thread watcher_;
};

}  // namespace tessaray
