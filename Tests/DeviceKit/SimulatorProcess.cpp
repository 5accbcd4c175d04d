/*
 * Launches the simulator as a child process, and the constructor returns only after a connection
 * to its socket has succeeded, so a test can use the socket at once. The destructor ends the
 * child, passing five seconds as the bound.
 */
#include "SimulatorProcess.h"

#include "Support/Environment.h"
#include "Support/UnixSocket.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tessaray::testing {

#ifdef PHONE_SIMULATOR_PATH

SimulatorProcess::SimulatorProcess(std::string socket, std::vector<std::string> arguments)
    : socket_(std::move(socket)) {
    using namespace std::chrono_literals;
    arguments.insert(arguments.end(), {"--usbmuxd-socket", socket_, "--max-seconds", "60", "--fps", "5"});
    process_ = ChildProcess::spawn({PHONE_SIMULATOR_PATH, std::move(arguments), Environment::childEnvironment()},
                                   nullptr, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!connectUnixSocket(socket_)) {
        // Looked at on every round, so a simulator that fails at launch is reported within about
        // 20 ms instead of after the full 20 s.
        if (!process_->isRunning()) throw std::runtime_error("the simulator ended");
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the simulator did not listen");
        std::this_thread::sleep_for(20ms);
    }
}

SimulatorProcess::~SimulatorProcess() { process_->terminate(std::chrono::seconds(5)); }

#endif

}  // namespace tessaray::testing
