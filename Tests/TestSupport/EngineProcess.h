#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessaray::testing {

// The TessarayEngine program as a child process of one test, with an explicit environment
// (nothing inherited but the sanitizers' options) and its standard output and error collected
// on a thread of its own. The destructor ends a process that is still running with SIGTERM and
// expects status 0 from it, and fails the test when the output holds a sanitizer's report.
class EngineProcess {
public:
    // Starts the program with the arguments (without the program name) and exactly the given
    // environment variables. Throws std::runtime_error when it cannot be started.
    EngineProcess(const std::string& program, const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& environment);
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The first output line containing text, waiting for it; none when the output ends or the
    // time runs out first.
    std::optional<std::string> waitForLine(std::string_view text,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Everything written so far (all of it once exitStatus() has answered).
    std::string output() const;

    void signal(int number);
    // The exit status once the process has ended (128 + the signal number when a signal ended
    // it); none when it is still running at the timeout.
    std::optional<int> exitStatus(std::chrono::milliseconds timeout = std::chrono::seconds(15));

private:
    void collect(int fd);

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool outputEnded_ = false;
};

// The path of the built TessarayEngine, or empty when this build has none.
std::string tessarayEnginePath();

}  // namespace tessaray::testing
