#include "TessarayApp/App/ShutdownSignals.h"

#include <QCoreApplication>

#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tessaray {

namespace {

std::atomic<int> signalWriteEnd{-1};
constexpr std::array<int, 2> handledSignals{SIGINT, SIGTERM};

void writeSignal(int number) {
    const int saved = errno;
    const int fd = signalWriteEnd.load();
    const char byte = static_cast<char>(number);
    // A full pipe already holds a wake-up; nothing more is needed.
    if (fd >= 0) {
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

ShutdownSignals::ShutdownSignals() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    readEnd_ = UniqueFd(ends[0]);
    [[maybe_unused]] const int previous = signalWriteEnd.exchange(ends[1]);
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
    notifier_ = new QSocketNotifier(readEnd_.get(), QSocketNotifier::Read, QCoreApplication::instance());
    connect(notifier_.data(), &QSocketNotifier::activated, this, [this] { drain(); });
}

void ShutdownSignals::drain() {
    char bytes[16];
    for (ssize_t got; (got = ::read(readEnd_.get(), bytes, sizeof bytes)) > 0;) {
        for (ssize_t i = 0; i < got; ++i)
            if (onSignal_) onSignal_();
    }
}

ShutdownSignals::~ShutdownSignals() {
    delete notifier_.data();
    if (!readEnd_) return;
    for (const int number : handledSignals) std::signal(number, SIG_DFL);
    const int writeEnd = signalWriteEnd.exchange(-1);
    ::close(writeEnd);
}

}  // namespace tessaray
