#pragma once

#include "Support/UniqueFd.h"

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace tessaray {

// Turns SIGINT and SIGTERM into a call on the GUI thread, through a pipe that the handler writes
// to and the event loop watches, so that a killed application still shuts down in order (and
// stops its engine). One per process; the default handling comes back when it is destroyed.
class ShutdownSignals final : public QObject {
    Q_OBJECT

public:
    // `onSignal` runs on the GUI thread, once per signal that arrives.
    explicit ShutdownSignals(std::function<void()> onSignal);
    ~ShutdownSignals() override;

private:
    UniqueFd readEnd_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> onSignal_;
};

}  // namespace tessaray
