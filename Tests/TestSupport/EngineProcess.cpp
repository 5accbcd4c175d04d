/*
 * Spawns a child whose standard output and error share one pipe, and drains that pipe on a reader
 * thread into output_. The reader notifies changed_ after each append and at the end of the pipe,
 * which is what waitForLine() sleeps on. The mutex covers output_ and outputEnded_ but not
 * status_, so signal(), exitStatus() and destruction belong to one thread. Once status_ is set,
 * pid_ is neither signalled nor waited for again.
 */
#include "TestSupport/EngineProcess.h"

#include "TestSupport/ProcessEnd.h"
#include "TestSupport/SanitizerOptions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tessaray::testing {

std::string tessarayEnginePath() {
#ifdef TESSARAY_ENGINE_PATH
    return TESSARAY_ENGINE_PATH;
#else
    return {};
#endif
}

EngineProcess::EngineProcess(const std::string& program, const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment) {
    int pipe[2];
    // Close-on-exec keeps both pipe ends out of the child, while the copies made by dup2 below
    // lose that flag and stay open there.
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> argumentTexts{program};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : environment) environmentTexts.push_back(name + "=" + value);
    // The test's own variable wins: an entry "A=1" is skipped when environment already has the key
    // "A".
    for (std::string& entry : sanitizerOptions()) {
        if (!environment.contains(entry.substr(0, entry.find('=')))) environmentTexts.push_back(std::move(entry));
    }
    // The pointers are taken only after the texts are complete, because a growing vector would
    // move its strings and leave them dangling.
    std::vector<char*> argv;
    for (auto& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);

    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + program);
    }
    // The reader sees the end of the pipe only when no write end is left open, so the parent had
    // to close its own first.
    reader_ = std::thread([this, fd = pipe[0]] { collect(fd); });
}

EngineProcess::~EngineProcess() {
    // A status the test did not ask for is that of the orderly stop that SIGTERM begins.
    std::optional<int> expected;
    if (pid_ > 0 && !status_) {
        const ProcessEnd end = endProcess(pid_);
        status_ = end.status;
        if (end.killed) ADD_FAILURE() << "TessarayEngine did not end on SIGTERM";
        else expected = 0;
    }
    // The join comes after the process has ended and before output_ is read below without the
    // lock.
    if (reader_.joinable()) reader_.join();
    if (pid_ > 0) expectCleanEnd("TessarayEngine", output_, status_, expected);
}

void EngineProcess::collect(int fd) {
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::lock_guard lock(mutex_);
        output_.append(chunk, static_cast<std::size_t>(got));
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    outputEnded_ = true;
    changed_.notify_all();
}

std::optional<std::string> EngineProcess::waitForLine(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Each pass rescans from the start and looks at finished lines only: with "ready\nli"
        // collected, "li" does not match until its newline arrives.
        std::size_t lineStart = 0;
        while (lineStart < output_.size()) {
            const std::size_t lineEnd = output_.find('\n', lineStart);
            if (lineEnd == std::string::npos) break;
            const std::string_view line(output_.data() + lineStart, lineEnd - lineStart);
            if (line.find(text) != std::string_view::npos) return std::string(line);
            lineStart = lineEnd + 1;
        }
        if (outputEnded_) return std::nullopt;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
}

std::string EngineProcess::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

void EngineProcess::signal(int number) {
    // After the status is known the system may give the same pid to another process.
    if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::optional<int> EngineProcess::exitStatus(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    status_ = waitForExit(pid_, timeout);
    if (status_ && reader_.joinable()) reader_.join();
    return status_;
}

}  // namespace tessaray::testing
