/*
 * Runs the simulator as a child process and talks to it over a Unix socket in JSON lines. The
 * constructor fixes the argument list and launch() starts the child from it, so that restart() can
 * bring up the same program on the same sockets. pid_ and control_ are -1 while there is no
 * process or connection; resetting pid_ after the child is reaped keeps a stale pid from being
 * signalled. Each run appends to one output file, which is searched for sanitizer reports when a
 * run is ended.
 */
#include "TestSupport/SimulatorProcess.h"

#include "TestSupport/ProcessEnd.h"
#include "TestSupport/SanitizerOptions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tessaray::testing {

namespace {

constexpr const char* maxSeconds = "60";

int connectUnix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and its last byte is never written, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string phoneSimulatorPath() {
#ifdef PHONE_SIMULATOR_PATH
    return PHONE_SIMULATOR_PATH;
#else
    return {};
#endif
}

SimulatorProcess::SimulatorProcess(std::vector<std::string> extraArguments) {
    const std::string program = phoneSimulatorPath();
    if (program.empty()) throw std::runtime_error("this build has no PhoneSimulator");
    usbmuxSocket_ = folder_.file("usbmuxd");
    controlSocket_ = folder_.file("control");
    outputPath_ = folder_.file("output.txt");

    // The program path comes first: launch() takes it from the front, and it is also the child's
    // argv[0].
    arguments_ = {program,    "--usbmuxd-socket", usbmuxSocket_, "--control-socket", controlSocket_, "--max-seconds",
                  maxSeconds, "--width",          "120",         "--height",         "260",          "--fps",
                  "5"};
    arguments_.insert(arguments_.end(), extraArguments.begin(), extraArguments.end());
    launch();
}

void SimulatorProcess::launch() {
    const std::string& program = arguments_.front();
    std::vector<std::string> arguments = arguments_;
    // The child gets this environment and nothing else of the test's, so the sanitizer options
    // have to be added by hand.
    std::vector<std::string> environment{"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + folder_.path().string(),
                                         "PATH=/usr/bin:/bin"};
    for (std::string& entry : sanitizerOptions()) environment.push_back(std::move(entry));
    // argv and envp point into the strings above, which must stay alive and unchanged until
    // posix_spawn has returned.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of earlier runs when restart() launches again. The actions run in
    // order, so standard error is duplicated from the file opened here.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // After a failed restart() the destructor still runs, and -1 tells it that there is no
        // child to end.
        pid_ = -1;
        throw std::runtime_error("cannot start PhoneSimulator");
    }

    // The connection to the usbmuxd socket is only a probe and is closed at once; the one to the
    // control socket is kept for control().
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        const int probe = connectUnix(usbmuxSocket_);
        if (probe >= 0) {
            ::close(probe);
            control_ = connectUnix(controlSocket_);
            if (control_ >= 0) break;
        }
        // A zero time-out makes a single check, so a child that ended early is reported with its
        // output instead of using up the 15 seconds.
        if (const auto status = waitForExit(pid_, std::chrono::milliseconds(0))) {
            pid_ = -1;
            throw std::runtime_error("PhoneSimulator ended at start with status " + std::to_string(*status) + ":\n" +
                                     output());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (control_ < 0) {
        // When the constructor throws, the destructor does not run, so the child has to be ended
        // and reaped here.
        kill();
        throw std::runtime_error("PhoneSimulator did not come up");
    }
    // A simulator that stops answering makes recv fail after 10 seconds, and control() throws
    // instead of blocking the test for good.
    const timeval timeout{10, 0};
    ::setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Tries the mildest end first: a quit request with 5 seconds to exit, then endProcess. An
// exception from control() must not leave the destructor; it is swallowed, status stays empty and
// the SIGTERM path follows. After kill() there is no process, and nothing more is checked.
SimulatorProcess::~SimulatorProcess() {
    if (pid_ > 0) {
        std::optional<int> status;
        if (control_ >= 0) {
            try {
                control({{"op", "quit"}});
                status = waitForExit(pid_, std::chrono::seconds(5));
            } catch (...) {
            }
        }
        if (!status) {
            const ProcessEnd end = endProcess(pid_, std::chrono::seconds(5));
            if (end.killed) ADD_FAILURE() << "PhoneSimulator did not end on quit or SIGTERM";
            status = end.status;
        }
        pid_ = -1;
        closeControl();
        // The output is read only now that the child has ended, so that a report written during
        // its exit is included.
        expectCleanEnd("PhoneSimulator", output(), status, 0);
        return;
    }
    closeControl();
}

// After kill() pid_ is -1, so this goes straight to launch().
void SimulatorProcess::restart() {
    closeControl();
    if (pid_ > 0) {
        const ProcessEnd end = endProcess(pid_, std::chrono::seconds(10));
        pid_ = -1;
        if (end.killed) ADD_FAILURE() << "PhoneSimulator did not end on SIGTERM";
        expectCleanEnd("PhoneSimulator", output(), end.status, 0);
    }
    launch();
}

// A second call finds pid_ at -1 and does nothing more.
void SimulatorProcess::kill() {
    closeControl();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitForExit(pid_, std::chrono::seconds(5));
        pid_ = -1;
        // Nothing is checked at the exit of a killed process, but what it wrote before still counts.
        expectCleanEnd("PhoneSimulator", output());
    }
}

void SimulatorProcess::closeControl() {
    if (control_ >= 0) {
        ::close(control_);
        control_ = -1;
    }
}

std::string SimulatorProcess::output() const {
    std::ifstream file(outputPath_);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

nlohmann::json SimulatorProcess::control(const nlohmann::json& request) {
    if (control_ < 0) throw std::runtime_error("no control connection");
    const std::string line = request.dump() + "\n";
    // Without MSG_NOSIGNAL, writing to a simulator that has gone would raise SIGPIPE and could end
    // the test program.
    if (::send(control_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("control request not sent");
    }
    std::string reply;
    char byte = 0;
    // Reads one byte at a time so that nothing beyond the newline is taken from a later reply.
    // Reading stops at 2^22 = 4,194,304 bytes at the latest.
    while (reply.size() < (1u << 22)) {
        const ssize_t got = ::recv(control_, &byte, 1, 0);
        // 0 means that the simulator closed the connection, -1 an error or the receive time-out.
        if (got != 1) throw std::runtime_error("control reply cut short");
        if (byte == '\n') break;
        reply.push_back(byte);
    }
    nlohmann::json answer = nlohmann::json::parse(reply);
    if (!answer.value("ok", false)) throw std::runtime_error("control refused: " + reply);
    return answer;
}

}  // namespace tessaray::testing
