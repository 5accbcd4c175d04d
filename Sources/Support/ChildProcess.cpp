/*
 * Starts a program with posix_spawn and follows it from one watcher thread per child. spawn()
 * builds the pipe, the wake eventfd and the argument arrays, starts the child, opens a pidfd for
 * it and puts everything into a State shared with watch(). That thread polls the descriptors,
 * passes output on, reaps the child and posts the exit report, while the caller's methods reach
 * the status and handlers under the State's mutex. The destructor depends on the thread: it waits
 * for the reaping first, and only then stops and joins it.
 */
#include "ChildProcess.h"

#include "UniqueFd.h"

#include <array>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace tessaray {

namespace {

constexpr std::size_t readChunkBytes = 64 * 1024;
// Output still in the pipe when the child ends is copied before its exit is reported; a
// grandchild that keeps writing cannot hold the report back for longer than these reads.
constexpr int drainReadsAtExit = 64;

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A close-on-exec duplicate of `fd` numbered 3 or above, so that making it the child's standard
// output or error is always a real dup2 (one that clears close-on-exec).
UniqueFd aboveStandardStreams(UniqueFd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    // F_DUPFD_CLOEXEC takes the lowest free number from 3 up. A process started with its standard
    // input closed can get 0 for a pipe end, and this moves it out of the way.
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) throwErrno(errno, "fcntl");
    return moved;
}

// An exit code and a signal number share one range here: exit(9) and death by SIGKILL both give 9.
int decodeWaitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return status;
}

class SpawnSettings {
public:
    // No `outputFd` (-1): all three standard streams on /dev/null.
    explicit SpawnSettings(int outputFd) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
        if (outputFd < 0) {
            posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            // File actions run in the order they were added, so standard output is already
            // /dev/null when it is copied.
            posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO);
        } else {
            posix_spawn_file_actions_adddup2(&actions_, outputFd, STDOUT_FILENO);
            // Both copies have to come before the closefrom action, which closes `outputFd` itself
            // in the child.
            posix_spawn_file_actions_adddup2(&actions_, outputFd, STDERR_FILENO);
        }
        // Descriptors a library opened without close-on-exec do not leak into the child either.
        posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        // Blocked and ignored signals survive an exec. Without this reset a child started from a
        // thread that blocks SIGTERM could sit out the whole grace period of terminate().
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSettings() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// The pointers lead into the buffers of `strings`, which must stay alive and unchanged until the
// spawn call returns. The closing null marks the end of the array.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

struct ChildProcess::State {
    pid_t pid = -1;
    UniqueFd pidfd;
    // The pipe's read end (non-blocking); only the watcher thread touches it once it runs.
    UniqueFd output;
    UniqueFd wake;
    Executor* exitExecutor = nullptr;
    std::thread thread;

    // Guards the handlers, `status` and `stopping`. The descriptors and the pid are set before the
    // thread starts.
    std::mutex mutex;
    std::condition_variable reaped;
    OutputHandler onOutput;
    ExitHandler onExit;
    std::optional<int> status;
    bool stopping = false;

    // Reads what is there, once; at the end of the output or on a read error the pipe is closed.
    void readOutput(std::vector<char>& buffer) {
        for (;;) {
            const ssize_t got = ::read(output.get(), buffer.data(), buffer.size());
            if (got > 0) {
                OutputHandler handler;
                {
                    // The handler is copied under the lock and called without it, so it may itself
                    // call methods that take the lock, such as sendSignal().
                    std::lock_guard lock(mutex);
                    handler = onOutput;
                }
                if (handler) handler(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
                return;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) return;
            // A closed pipe also leaves the poll set; at its end it would report a hang-up on
            // every round and keep the thread spinning.
            output.reset();
            return;
        }
    }

    // Runs when the pidfd reports the exit, so waitpid() finds the child ready. The order matters:
    // remaining output first, then the status, then the waiters, then the exit handler.
    void reap(std::vector<char>& buffer) {
        for (int i = 0; i < drainReadsAtExit && output; ++i) {
            int available = 0;
            // FIONREAD tells how much is waiting without a read. An empty pipe ends the drain but
            // stays open, so watch() still passes on what a grandchild writes later.
            if (::ioctl(output.get(), FIONREAD, &available) != 0 || available <= 0) break;
            readOutput(buffer);
        }
        int raw = 0;
        pid_t done;
        ExitHandler handler;
        {
            // Reaping and storing the status share one lock hold: while isRunning() says true,
            // this waitpid() has not yet freed the pid for reuse.
            std::lock_guard lock(mutex);
            do {
                done = ::waitpid(pid, &raw, 0);
            } while (done < 0 && errno == EINTR);
            // ECHILD: something else in the process reaped our child; its status is lost.
            status = done == pid ? decodeWaitStatus(raw) : -1;
            handler = onExit;
        }
        reaped.notify_all();
        if (handler) {
            const int code = *status;
            exitExecutor->post([handler = std::move(handler), code] { handler(code); });
        }
    }
};

std::unique_ptr<ChildProcess> ChildProcess::spawn(const Launch& launch, OutputHandler onOutput, ExitHandler onExit) {
    return spawn(launch, std::move(onOutput), std::move(onExit), MainExecutor::get());
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const Launch& launch, OutputHandler onOutput, ExitHandler onExit,
                                                  Executor& exitExecutor) {
    UniqueFd readEnd;
    UniqueFd writeEnd;
    if (!launch.quiet) {
        std::array<int, 2> ends{};
        if (::pipe2(ends.data(), O_CLOEXEC) != 0) throwErrno(errno, "pipe2");
        readEnd = aboveStandardStreams(UniqueFd(ends[0]));
        writeEnd = aboveStandardStreams(UniqueFd(ends[1]));
        if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) throwErrno(errno, "fcntl");
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) throwErrno(errno, "eventfd");

    std::vector<std::string> argumentStrings;
    argumentStrings.reserve(launch.arguments.size() + 1);
    argumentStrings.push_back(launch.executable);
    argumentStrings.insert(argumentStrings.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<std::string> environmentStrings = launch.environment;
    const auto argv = pointersTo(argumentStrings);
    const auto envp = pointersTo(environmentStrings);

    pid_t pid = -1;
    {
        const SpawnSettings settings(writeEnd.get());
        const int failed = ::posix_spawn(&pid, launch.executable.c_str(), settings.actions(), settings.attributes(),
                                         argv.data(), envp.data());
        if (failed != 0) throwErrno(failed, "spawn " + launch.executable);
    }
    // While our own copy of the write end is open, the read end never reaches its end.
    writeEnd.reset();

    // The child has not been waited for, so even if it has already ended, its pid cannot name
    // another process yet.
    UniqueFd pidfd(::pidfd_open(pid, 0));
    if (!pidfd) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throwErrno(error, "pidfd_open");
    }

    auto state = std::make_shared<State>();
    state->pid = pid;
    state->pidfd = std::move(pidfd);
    state->output = std::move(readEnd);
    state->wake = std::move(wake);
    state->exitExecutor = &exitExecutor;
    state->onOutput = std::move(onOutput);
    state->onExit = std::move(onExit);
    // Started last, because watch() reads the fields set above without the lock. The thread holds
    // its own reference to the State.
    state->thread = std::thread(watch, state);
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(state)));
}

ChildProcess::ChildProcess(pid_t pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {}

ChildProcess::~ChildProcess() {
    assert(state_->thread.get_id() != std::this_thread::get_id() && "a child process destroyed by its own handler");
    {
        std::lock_guard lock(state_->mutex);
        state_->onOutput = nullptr;
        state_->onExit = nullptr;
    }
    if (isRunning()) {
        sendSignal(SIGKILL);
        std::unique_lock lock(state_->mutex);
        state_->reaped.wait(lock, [&] { return state_->status.has_value(); });
    }
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        thread = std::move(state_->thread);
    }
    // An eventfd takes an 8-byte number. The wake-up is needed when the child is gone but a
    // grandchild still holds the pipe, leaving the watcher in poll().
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(state_->wake.get(), &one, sizeof(one));
    thread.join();
}

void ChildProcess::watch(std::shared_ptr<State> state) {
    std::vector<char> buffer(readChunkBytes);
    for (;;) {
        bool watchingExit;
        {
            std::lock_guard lock(state->mutex);
            if (state->stopping) return;
            watchingExit = !state->status.has_value();
        }
        // Reaped and at the end of its output: nothing is left to watch.
        if (!watchingExit && !state->output) return;
        // The slots depend on what is still open. With the child reaped and the pipe open, wake is
        // slot 0 and output slot 1; with the pipe closed and the child running, the pidfd is slot
        // 1 and `outputSlot` equals `count` (2), so output is skipped.
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        fds[count++] = pollfd{state->wake.get(), POLLIN, 0};
        const nfds_t exitSlot = count;
        if (watchingExit) fds[count++] = pollfd{state->pidfd.get(), POLLIN, 0};
        const nfds_t outputSlot = count;
        if (state->output) fds[count++] = pollfd{state->output.get(), POLLIN, 0};

        // Interrupted, or short of memory for a moment: the next round waits again.
        if (::poll(fds.data(), count, -1) < 0) continue;
        if (fds[0].revents != 0) {
            std::uint64_t value = 0;
            [[maybe_unused]] const auto got = ::read(state->wake.get(), &value, sizeof(value));
            continue;
        }
        if (outputSlot < count && fds[outputSlot].revents != 0) state->readOutput(buffer);
        if (watchingExit && fds[exitSlot].revents != 0) state->reap(buffer);
    }
}

bool ChildProcess::isRunning() const {
    std::lock_guard lock(state_->mutex);
    return !state_->status.has_value();
}

bool ChildProcess::isStopped() const {
    if (!isRunning()) return false;
    // "pid (name) S ...": the state follows the last ")", as the name may hold any byte.
    const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return false;
    std::array<char, 512> text{};
    const ssize_t got = ::read(file.get(), text.data(), text.size());
    // Not reaped after the read, so the number still named our child while it was read.
    if (got <= 0 || !isRunning()) return false;
    const std::string_view stat(text.data(), static_cast<std::size_t>(got));
    // For "12 (a) b) T 1" the last ")" is at 8 and the state, T, at 10.
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string_view::npos || nameEnd + 2 >= stat.size()) return false;
    const char state = stat[nameEnd + 2];
    return state == 'T' || state == 't';
}

std::optional<int> ChildProcess::exitStatus() const {
    std::lock_guard lock(state_->mutex);
    return state_->status;
}

void ChildProcess::clearOutputHandler() {
    std::lock_guard lock(state_->mutex);
    state_->onOutput = nullptr;
}

void ChildProcess::clearExitHandler() {
    std::lock_guard lock(state_->mutex);
    state_->onExit = nullptr;
}

bool ChildProcess::sendSignal(int signal) {
    std::lock_guard lock(state_->mutex);
    if (state_->status) return false;
    // Through the pidfd, so the signal can only ever reach our own child.
    return ::pidfd_send_signal(state_->pidfd.get(), signal, nullptr, 0) == 0;
}

// Relies on the watcher to set the status. Called from the output handler, which runs on that
// thread, before the child was reaped, it can only time out.
bool ChildProcess::waitForExit(Nanoseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->reaped.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
}

void ChildProcess::terminate(Nanoseconds grace) {
    sendSignal(SIGTERM);
    if (waitForExit(grace)) return;
    // A stopped child keeps SIGTERM pending until it is continued, but SIGKILL ends it anyway. If
    // the child was reaped in between, this sends nothing and the wait returns at once.
    sendSignal(SIGKILL);
    std::unique_lock lock(state_->mutex);
    state_->reaped.wait(lock, [&] { return state_->status.has_value(); });
}

}  // namespace tessaray
