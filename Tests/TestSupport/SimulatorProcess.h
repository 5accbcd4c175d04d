#pragma once

#include "TestSupport/TempDir.h"

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tessaray::testing {

// PhoneSimulator as a child process of one test: its own folder with both sockets and its output,
// a bounded life, and a blocking client of its control socket (JSON lines, simulator/PROTOCOL.md).
// The destructor asks it to quit (SIGTERM, then SIGKILL, when it does not) and fails the test
// unless it ends with status 0 and without a sanitizer's report.
class SimulatorProcess {
public:
    // Starts the simulator with a small, slow screen and the extra arguments; waits until both
    // sockets accept. Throws std::runtime_error when it does not come up.
    explicit SimulatorProcess(std::vector<std::string> extraArguments = {});
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    const std::string& usbmuxSocket() const { return usbmuxSocket_; }
    // "UNIX:" and the usbmuxd socket, for USBMUXD_SOCKET_ADDRESS.
    std::string usbmuxSocketAddress() const { return "UNIX:" + usbmuxSocket_; }

    // The identifier of the simulated phone unless the arguments give another.
    static constexpr const char* udid = "00008110-0000000000000001";

    // One control request, answered by the simulator's reply object; a reply without "ok" true
    // throws std::runtime_error.
    nlohmann::json control(const nlohmann::json& request);

    // Ends the process at once (a phone that disappears) and waits for it.
    void kill();
    // Ends the process with SIGTERM (it must end with status 0) and starts it again with the same
    // arguments on the same sockets, as a phone that restarts; throws as the constructor does.
    void restart();

    // Its standard output and error so far.
    std::string output() const;

    pid_t pid() const { return pid_; }

private:
    void launch();
    void closeControl();

    TempDir folder_;
    std::string usbmuxSocket_;
    std::string controlSocket_;
    std::string outputPath_;
    std::vector<std::string> arguments_;
    pid_t pid_ = -1;
    int control_ = -1;
};

// The path of the built PhoneSimulator, or empty when this build has none.
std::string phoneSimulatorPath();

}  // namespace tessaray::testing
