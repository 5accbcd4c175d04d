#pragma once

#include "Support/ChildProcess.h"

#include <memory>
#include <string>
#include <vector>

namespace tessaray::testing {

// PhoneSimulator as a child of one test, with its usbmuxd socket at `socket` and a life of at most
// a minute. Ended in order (so it removes its socket) when the object goes.
class SimulatorProcess {
public:
    // Starts it with the extra arguments and waits until its usbmuxd socket accepts; throws
    // std::runtime_error when it does not.
    SimulatorProcess(std::string socket, std::vector<std::string> arguments = {});
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    const std::string& socket() const { return socket_; }
    // "UNIX:" and the socket, for USBMUXD_SOCKET_ADDRESS.
    std::string socketAddress() const { return "UNIX:" + socket_; }

    static constexpr const char* udid = "00008110-0000000000000001";

private:
    std::string socket_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace tessaray::testing
