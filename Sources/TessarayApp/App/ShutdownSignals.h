#pragma once

#include "Support/UniqueFd.h"

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <functional>

namespace tessaray {

// Turns SIGINT and SIGTERM into a call on the GUI thread, through a pipe that the handler writes
// to and the event loop watches, so that a killed application still shuts down in order (and
// stops its engine). The handlers are installed when it is made, first thing in the program, so
// that a signal that comes while the application is still being set up waits in the pipe instead
// of ending the process. One per process; the default handling comes back when it is destroyed.
class ShutdownSignals final : public QObject {
    Q_OBJECT

public:
    ShutdownSignals();
    ~ShutdownSignals() override;

    // From the GUI thread once the application object exists: `onSignal` runs there once per
    // signal that arrives, those that came before this call included.
    void listen(std::function<void()> onSignal);

private:
    void drain();

    UniqueFd readEnd_;
    // Owned by the application object, which may go first.
    QPointer<QSocketNotifier> notifier_;
    std::function<void()> onSignal_;
};

}  // namespace tessaray
