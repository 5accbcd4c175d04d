/*
 * Runs a separate dbus-daemon for each object, on a socket in its own folder, so tests stay off
 * the real session bus. The constructor waits until the daemon has printed its address, and the
 * destructor closes the connections handed out before it stops the daemon.
 */
#include "PrivateBus.h"

#include "Support/Environment.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace tessaray::testing {

using namespace std::chrono_literals;

PrivateBus::PrivateBus() {
    // Held by a shared pointer because the output callback can still run after the constructor has
    // returned.
    struct Output {
        std::mutex mutex;
        std::condition_variable changed;
        std::string text;
    };
    auto output = std::make_shared<Output>();
    const std::string socket = folder_.file("bus");
    daemon_ = ChildProcess::spawn(
        {"/usr/bin/dbus-daemon",
         {"--session", "--nofork", "--nopidfile", "--print-address", "--address=unix:path=" + socket},
         Environment::childEnvironment()},
        [output](std::string_view bytes) {
            std::lock_guard lock(output->mutex);
            output->text.append(bytes);
            output->changed.notify_all();
        },
        nullptr, exits_);
    // The daemon prints its address once it listens.
    std::unique_lock lock(output->mutex);
    // Output can arrive in pieces, so the address counts as complete only at its newline. After
    // ten seconds without one, address_ is left unset.
    if (output->changed.wait_for(lock, 10s, [&] { return output->text.find('\n') != std::string::npos; })) {
        address_ = QString::fromStdString(output->text.substr(0, output->text.find('\n')));
        // Qt's connection names are process-wide, and a name in use returns the existing
        // connection. The folder's name keeps the "client" of two buses apart.
        prefix_ = QString::fromStdString(folder_.path().filename().string());
    }
}

PrivateBus::~PrivateBus() {
    for (const QString& name : connections_) QDBusConnection::disconnectFromBus(name);
    if (daemon_) daemon_->terminate(2s);
}

QDBusConnection PrivateBus::connect(const QString& role) {
    connections_.push_back(prefix_ + role);
    return QDBusConnection::connectToBus(address_, connections_.back());
}

}  // namespace tessaray::testing
