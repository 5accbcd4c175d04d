/*
 * Plays the device multiplexer on a Unix socket for tests, answering from a queue of prepared
 * replies. One thread accepts connections in turn, reads a single request from each, records it
 * and sends the next reply. Requests, replies and the stop flag are shared with the test under the
 * mutex. Every wait also watches an eventfd, through which stop() ends the thread.
 */
#include "ScriptedUsbmuxPeer.h"

#include "Support/SocketWrite.h"
#include "Support/UnixSocket.h"

#include <array>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace tessaray::testing {

namespace {

constexpr std::size_t headerBytes = 16;
constexpr std::uint32_t maxRequestBody = 64 * 1024;

void putLittleEndian(std::string& out, std::uint32_t value) {
    // Lowest byte first: 272 becomes 10 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

// The length is written as given and may disagree with the body, so a test can send a header that
// lies.
std::string ScriptedUsbmuxPeer::rawMessage(std::uint32_t length, std::string_view body) {
    std::string bytes;
    putLittleEndian(bytes, length);
    putLittleEndian(bytes, 1);
    putLittleEndian(bytes, 8);
    putLittleEndian(bytes, 1);
    bytes.append(body);
    return bytes;
}

// The length field covers the header as well: a body of 5 bytes gives 21.
std::string ScriptedUsbmuxPeer::message(std::string_view body, std::uint32_t tag) {
    std::string bytes;
    putLittleEndian(bytes, static_cast<std::uint32_t>(headerBytes + body.size()));
    putLittleEndian(bytes, 1);
    putLittleEndian(bytes, 8);
    putLittleEndian(bytes, tag);
    bytes.append(body);
    return bytes;
}

ScriptedUsbmuxPeer::ScriptedUsbmuxPeer(std::string path)
    : path_(std::move(path)), listener_(listenUnixSocket(path_)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!listener_ || !wake_) throw std::system_error(errno, std::generic_category(), "listen " + path_);
    thread_ = std::thread([this] { run(); });
}

ScriptedUsbmuxPeer::~ScriptedUsbmuxPeer() { stop(); }

// The order matters: the thread is woken and joined before held_ is cleared and the listener
// closed, since it uses both without the mutex. A second call, as from the destructor, returns at
// the flag.
void ScriptedUsbmuxPeer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof(one));
    thread_.join();
    held_.clear();
    listener_.reset();
    ::unlink(path_.c_str());
}

void ScriptedUsbmuxPeer::enqueue(Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
}

std::vector<std::string> ScriptedUsbmuxPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// False means stop: a wake-up, a poll error or 10 seconds without data. The wake-up wins even when
// fd is readable too, and as nobody reads the eventfd, it stays set for all later waits.
bool ScriptedUsbmuxPeer::waitReadable(int fd) {
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
    while (true) {
        const int ready = ::poll(fds.data(), fds.size(), 10'000);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && fds[1].revents == 0;
    }
}

void ScriptedUsbmuxPeer::run() {
    while (waitReadable(listener_.get())) {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection) serve(std::move(connection));
    }
}

void ScriptedUsbmuxPeer::serve(UniqueFd connection) {
    std::string request;
    // Reads no further than the size asked for, so the header can be examined before the body is
    // awaited.
    const auto readUpTo = [&](std::size_t size) {
        while (request.size() < size) {
            if (!waitReadable(connection.get())) return false;
            char buffer[4096];
            const ssize_t got = ::read(connection.get(), buffer, std::min(sizeof(buffer), size - request.size()));
            if (got <= 0) return false;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    };
    if (readUpTo(headerBytes)) {
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(request[i]);
        // The lower bound is tested first because the subtraction is unsigned and would wrap for a
        // length below 16. A length out of range leaves just the header in the request.
        if (length >= headerBytes && length - headerBytes <= maxRequestBody) readUpTo(length);
    }
    Reply reply;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the reply goes out, so a client that has its answer will find its
        // request in requests(). A request cut short is recorded as well.
        requests_.push_back(request);
        if (!replies_.empty()) {
            reply = std::move(replies_.front());
            replies_.pop_front();
        }
    }
    // The client may give up half way (a length it refuses); that is no failure here.
    writeAll(connection.get(), reply.bytes.data(), reply.bytes.size());
    // A held connection stays open until stop(); otherwise it closes on return, and the client
    // sees the end of the stream.
    if (reply.hold) held_.push_back(std::move(connection));
}

}  // namespace tessaray::testing
