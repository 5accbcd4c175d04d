#pragma once

#include "Platform/Desktop/SleepWakeSource.h"

#include <QDBusConnection>
#include <QObject>

namespace tessaray {

// Sleep and wake from logind's PrepareForSleep signal on the system bus: true before the machine
// sleeps, false once it has woken. Created on the main thread, which then receives the signal.
// Without a system bus it writes one line to standard error and never fires.
class LogindSleepWakeSource final : public QObject, public SleepWakeSource {
    Q_OBJECT

public:
    explicit LogindSleepWakeSource(QDBusConnection systemBus = QDBusConnection::systemBus());

private Q_SLOTS:
    void prepareForSleep(bool start);

private:
    QDBusConnection bus_;
};

}  // namespace tessaray
