#pragma once

#include "Support/ChildProcess.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessaray::testing {

// The port-holder program (a stand-in for a stale engine: a process that listens on a loopback
// TCP port) as a child of the test. Copy it under another name with copyPortHolder().
class PortHolder {
public:
    // Starts `executable` with `arguments` and waits until it listens; throws std::runtime_error
    // when it does not.
    explicit PortHolder(const std::string& executable, std::vector<std::string> arguments = {});

    std::uint16_t port() const { return port_; }
    ChildProcess& process() { return *process_; }

    // The built holder, called TessarayEngine.
    static std::string builtPath();
    // A copy of the holder at folder/name.
    static std::string copyPortHolder(const std::string& folder, const std::string& name);

private:
    struct Output {
        std::mutex mutex;
        std::condition_variable changed;
        std::string text;
    };
    std::shared_ptr<Output> output_ = std::make_shared<Output>();
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

}  // namespace tessaray::testing
