/*
 * Subscribes to logind's signal on construction and passes each one on to the observers through
 * the base class's notify().
 */
#include "Platform/Desktop/Qt/LogindSleepWakeSource.h"

#include "Support/StderrLine.h"

namespace tessaray {

LogindSleepWakeSource::LogindSleepWakeSource(QDBusConnection systemBus) : bus_(std::move(systemBus)) {
    // The slot is looked up by its text at run time: renaming it or changing its bool argument
    // still compiles, but connect() then fails.
    const bool listening = bus_.isConnected() &&
                           bus_.connect("org.freedesktop.login1", "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", "PrepareForSleep", this,
                                        SLOT(prepareForSleep(bool)));
    if (!listening) writeStderrLine("SleepWakeSource: no system bus; sleep and wake are not observed");
}

void LogindSleepWakeSource::prepareForSleep(bool start) {
    notify(start ? Transition::willSleep : Transition::didWake);
}

}  // namespace tessaray
