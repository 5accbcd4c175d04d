/*
 * Carries SIGINT and SIGTERM out of a signal handler through non-blocking pipes. The handler can
 * reach only globals, so the write ends sit in atomics while the object keeps the read ends. One
 * pipe wakes a notifier on the GUI thread; the other, fed only while startingUp holds, wakes the
 * watch thread, where the first byte starts a deadline that ends the process. The destructor joins
 * the watch through a third pipe before it takes the handlers and write ends away.
 */
#include "TessarayApp/App/ShutdownSignals.h"

#include "Support/StderrLine.h"

#include <QCoreApplication>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace tessaray {

namespace {

// -1 means no pipe, and the handler then writes nothing.
std::atomic<int> signalWriteEnd{-1};
std::atomic<int> watchWriteEnd{-1};
std::atomic<bool> startingUp{false};
constexpr std::array<int, 2> handledSignals{SIGINT, SIGTERM};

void writeByte(const std::atomic<int>& end, char byte) {
    const int fd = end.load();
    // A full pipe already holds a wake-up; nothing more is needed.
    if (fd >= 0) {
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
}

void writeSignal(int number) {
    // The handler can interrupt code between a failed call and its look at errno, which the writes
    // below may change.
    const int saved = errno;
    const char byte = static_cast<char>(number);
    writeByte(signalWriteEnd, byte);
    if (startingUp.load()) writeByte(watchWriteEnd, byte);
    errno = saved;
}

std::optional<std::pair<UniqueFd, UniqueFd>> makePipe() {
    int ends[2];
    // Non-blocking, so that the handler does not wait on a full pipe and drain() gets out of its
    // read once the pipe is empty.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    return std::pair(UniqueFd(ends[0]), UniqueFd(ends[1]));
}

}  // namespace

ShutdownSignals::ShutdownSignals(std::chrono::milliseconds startUpQuitLimit) : startUpQuitLimit_(startUpQuitLimit) {
    auto signalPipe = makePipe();
    auto watchPipe = makePipe();
    auto stopPipe = makePipe();
    if (!signalPipe || !watchPipe || !stopPipe) return;
    readEnd_ = std::move(signalPipe->first);
    watchReadEnd_ = std::move(watchPipe->first);
    stopReadEnd_ = std::move(stopPipe->first);
    stopWriteEnd_ = std::move(stopPipe->second);
    // The watch takes no signal itself: they go to the threads that handle them as before.
    sigset_t all;
    sigset_t previousMask;
    // A new thread inherits its creator's mask, so everything is blocked just around the creation
    // and the previous mask then returns.
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previousMask);
    watcher_ = std::thread([this] { watch(); });
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    // The flag and both write ends are in place before sigaction, so the first signal handled
    // already finds its pipes.
    startingUp.store(true);
    watchWriteEnd.store(watchPipe->second.release());
    [[maybe_unused]] const int previous = signalWriteEnd.exchange(signalPipe->second.release());
    assert(previous < 0 && "one ShutdownSignals per process");
    struct sigaction action {};
    action.sa_handler = writeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : handledSignals) ::sigaction(number, &action, nullptr);
}

void ShutdownSignals::listen(std::function<void()> onSignal) {
    if (!readEnd_) return;
    onSignal_ = std::move(onSignal);
    // Bytes written earlier are still in the pipe and make the notifier fire once the loop runs.
    notifier_ = new QSocketNotifier(readEnd_.get(), QSocketNotifier::Read, QCoreApplication::instance());
    connect(notifier_.data(), &QSocketNotifier::activated, this, [this] { drain(); });
}

// Only keeps later signals from the watch; a deadline that an earlier signal started goes on
// running.
void ShutdownSignals::startUpEnded() { startingUp.store(false); }

void ShutdownSignals::beforeEndingAtOnce(std::function<void()> cleanup) {
    std::lock_guard lock(cleanupLock_);
    cleanup_ = std::move(cleanup);
}

void ShutdownSignals::drain() {
    char bytes[16];
    // Each byte is one signal, so two waiting bytes make two calls.
    for (ssize_t got; (got = ::read(readEnd_.get(), bytes, sizeof bytes)) > 0;) {
        for (ssize_t i = 0; i < got; ++i)
            if (onSignal_) onSignal_();
    }
}

void ShutdownSignals::watch() {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    int number = 0;
    for (;;) {
        int timeoutMs = -1;
        if (deadline) {
            // Rounded up: with 0.4 ms left poll waits 1 ms, where rounding down to 0 would spin
            // until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            timeoutMs = static_cast<int>(std::max<std::int64_t>(0, left));
        }
        std::array<pollfd, 2> watched{pollfd{stopReadEnd_.get(), POLLIN, 0}, pollfd{watchReadEnd_.get(), POLLIN, 0}};
        const int ready = ::poll(watched.data(), watched.size(), timeoutMs);
        if (ready < 0 && errno != EINTR) return;
        // Checked before the deadline, so that a stop wins when both are due and the destructor's
        // join returns.
        if (watched[0].revents != 0) return;
        if (watched[1].revents & POLLIN) {
            char bytes[16];
            const ssize_t got = ::read(watchReadEnd_.get(), bytes, sizeof bytes);
            // The first signal sets the time; later ones change nothing.
            if (got > 0 && !deadline) {
                deadline = Clock::now() + startUpQuitLimit_;
                number = bytes[0];
            }
        }
        if (deadline && Clock::now() >= *deadline) endAtOnce(number);
    }
}

void ShutdownSignals::endAtOnce(int number) {
    writeStderrLine("Tessaray: the start-up did not end within " + std::to_string(startUpQuitLimit_.count()) +
                    " ms of the signal to quit; ending now");
    std::function<void()> cleanup;
    {
        // Copied under the lock but run outside it, so a slow cleanup does not hold up
        // beforeEndingAtOnce().
        std::lock_guard lock(cleanupLock_);
        cleanup = cleanup_;
    }
    if (cleanup) cleanup();
    // The signal's own default action ends the process, so its parent sees what ended it.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
    // This thread was created with signals blocked; still blocked, the raised one would stay
    // pending and _exit would give a plain status instead, 143 for SIGTERM (128 + 15).
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
    ::_exit(128 + number);
}

ShutdownSignals::~ShutdownSignals() {
    // Null, and so harmless, when the application object has deleted it already; otherwise it goes
    // before the descriptor it watches closes.
    delete notifier_.data();
    if (watcher_.joinable()) {
        const char stop = 0;
        [[maybe_unused]] const auto written = ::write(stopWriteEnd_.get(), &stop, 1);
        watcher_.join();
    }
    if (!readEnd_) return;
    // Before the write ends close, so that later signals no longer enter the handler.
    for (const int number : handledSignals) std::signal(number, SIG_DFL);
    startingUp.store(false);
    ::close(watchWriteEnd.exchange(-1));
    ::close(signalWriteEnd.exchange(-1));
}

}  // namespace tessaray
