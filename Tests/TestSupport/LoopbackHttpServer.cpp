/*
 * Serves scripted HTTP replies over real loopback sockets. The accept thread hands each new
 * connection to a thread of its own, which reads one request, records it, picks a reply, waits out
 * its delay or hold, writes it and ends the connection. One mutex guards the script, the records
 * and the list of open descriptors; one condition variable announces changes to them. Handlers,
 * socket reads and writes run without that mutex, so a slow reply does not block the test's
 * queries.
 */
#include "TestSupport/LoopbackHttpServer.h"

#include "Support/SocketWrite.h"
#include "Support/TextTrim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace tessaray::testing {

namespace {

// A long long needs at most 20 characters, sign included, so 24 suffice. to_chars writes no
// terminator; its end pointer bounds the string.
std::string decimal(long long value) {
    char buffer[24];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

}  // namespace

// Searches from the back, so the last of several equal names wins: after "x-a: 1" and "x-a: 2" it
// returns "2". The comparison is exact, so a name with capitals finds nothing.
std::optional<std::string> LoopbackHttpServer::Request::header(std::string_view lowerCaseName) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (it->first == lowerCaseName) return it->second;
    return std::nullopt;
}

LoopbackHttpServer::LoopbackHttpServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:0");
    if (::listen(listener_.get(), 64) != 0) throw std::system_error(errno, std::generic_category(), "listen");
    socklen_t length = sizeof address;
    // Port 0 made the kernel choose at bind; only getsockname tells which port it took.
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::system_error(errno, std::generic_category(), "getsockname");
    port_ = ntohs(address.sin_port);
    wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_) throw std::system_error(errno, std::generic_category(), "eventfd");
    // Started last: the loop uses both descriptors, and a constructor that throws earlier leaves
    // no running thread behind.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

std::string LoopbackHttpServer::baseURL() const { return "http://127.0.0.1:" + decimal(port_); }

void LoopbackHttpServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void LoopbackHttpServer::enqueueReply(Reply reply) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(reply));
}

void LoopbackHttpServer::releaseHeld() {
    {
        std::lock_guard lock(mutex_);
        // Stays set for good, which is why replies held later pass straight through.
        released_ = true;
    }
    changed_.notify_all();
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t LoopbackHttpServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool LoopbackHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::size_t LoopbackHttpServer::openConnections() const {
    std::lock_guard lock(mutex_);
    return openFds_.size();
}

void LoopbackHttpServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !acceptThread_.joinable()) return;
        stopping_ = true;
        // Shut down, not closed: each connection's thread still owns its descriptor, and the
        // shutdown wakes it from a blocking recv or poll. The numbers are valid here because
        // forget() removes them under this lock before the owner closes them.
        for (const int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    const std::uint64_t one = 1;
    // The accept loop polls without a time-out, so it needs this event to notice stopping_.
    // Nothing reads the counter back, so the descriptor stays readable.
    [[maybe_unused]] const auto ignored = ::write(wakeFd_.get(), &one, sizeof one);
    // Joined before the connection threads are collected, so no further one can be added to the
    // list.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but joined without it, since each thread needs the mutex in
        // forget() before it can end.
        threads.swap(connectionThreads_);
    }
    for (auto& thread : threads) thread.join();
    listener_.reset();
}

void LoopbackHttpServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard lock(mutex_);
        // Checked under the lock that also covers adding a connection: each one is either in
        // openFds_ when stop() shuts them down, or never accepted.
        if (stopping_) return;
        if (!(fds[0].revents & POLLIN)) continue;
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) continue;
        // Connections are numbered from 0 in the order they were accepted.
        const std::size_t index = accepted_++;
        openFds_.push_back(connection.get());
        connectionThreads_.emplace_back(
            [this, fd = std::make_shared<UniqueFd>(std::move(connection)), index]() mutable {
                serve(std::move(*fd), index);
            });
    }
}

// Must run while serve() still holds the descriptor. Once closed, its number may be reused by
// another socket, and stop() would then shut down the wrong one.
void LoopbackHttpServer::forget(int fd) {
    {
        std::lock_guard lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    }
    changed_.notify_all();
}

// Returns true when the reply is due, false when the server stops or the client leaves first.
// Delay and hold run side by side: a held reply with a 50 ms delay, released after 20 ms, still
// waits for the full 50. A reply with neither returns at once, without looking at the client.
bool LoopbackHttpServer::waitBeforeReply(const Reply& reply, int fd) {
    // Waits in short slices so that a client that gives up (closes its end) is noticed, and its
    // connection counts as closed, as it would with a real server.
    const auto clientLeft = [fd] {
        // POLLRDHUP also reports a client that closed only its sending side, so that counts as
        // leaving too.
        pollfd check{fd, POLLRDHUP, 0};
        return ::poll(&check, 1, 0) > 0 && (check.revents & (POLLRDHUP | POLLHUP | POLLERR));
    };
    constexpr auto slice = std::chrono::milliseconds(10);
    const auto until = std::chrono::steady_clock::now() + reply.delay;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return false;
        const bool delayed = std::chrono::steady_clock::now() < until;
        if (!delayed && (!reply.hold || released_)) return true;
        changed_.wait_for(lock, slice);
        // The mutex is dropped around the system call so that other connections and the test can
        // go on.
        lock.unlock();
        const bool left = clientLeft();
        lock.lock();
        if (left) return false;
    }
}

void LoopbackHttpServer::serve(UniqueFd connection, std::size_t index) {
    const int fd = connection.get();
    std::string buffer;
    std::size_t headerEnd = std::string::npos;
    std::size_t separator = 0;
    char chunk[16 * 1024];
    const auto readMore = [&]() -> bool {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    };
    // Looks for the blank line before each read, so a request that arrives in pieces is put
    // together. Bare line feeds are accepted as well as CRLF. The client closing early or too long
    // a header ends the connection with nothing recorded.
    while (headerEnd == std::string::npos) {
        if (const auto crlf = buffer.find("\r\n\r\n"); crlf != std::string::npos) {
            headerEnd = crlf;
            separator = 4;
        } else if (const auto lf = buffer.find("\n\n"); lf != std::string::npos) {
            headerEnd = lf;
            separator = 2;
        } else if (buffer.size() > maxHeaderBytes || !readMore()) {
            forget(fd);
            return;
        }
    }

    Request request;
    request.connection = index;
    // A view into buffer, which may move when the body is read below; whatever is kept must be
    // copied into request before that.
    std::string_view head(buffer.data(), headerEnd);
    const auto lineEnd = head.find('\n');
    const std::string_view requestLine = trimASCIIWhitespace(head.substr(0, lineEnd));
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace == std::string_view::npos ? firstSpace : firstSpace + 1);
    if (firstSpace == std::string_view::npos) {
        forget(fd);
        return;
    }
    request.method = std::string(requestLine.substr(0, firstSpace));
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
    // "/a?x=1" and the path "/a". Without a second space the target runs to the end of the line.
    request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace == std::string_view::npos
                                                                         ? std::string_view::npos
                                                                         : secondSpace - firstSpace - 1));
    request.path = request.target.substr(0, request.target.find('?'));
    std::size_t contentLength = 0;
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 1);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto name = asciiLowercased(trimASCIIWhitespace(line.substr(0, colon)));
        auto value = std::string(trimASCIIWhitespace(line.substr(colon + 1)));
        if (name == "content-length") {
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), contentLength);
            // An unreadable or too large length closes the connection unanswered and unrecorded.
            // Without this header the length stays 0 and the body is empty.
            if (parsed.ec != std::errc() || contentLength > maxBodyBytes) {
                forget(fd);
                return;
            }
        }
        request.headers.emplace_back(std::move(name), std::move(value));
    }
    const std::size_t bodyStart = headerEnd + separator;
    while (buffer.size() < bodyStart + contentLength) {
        if (!readMore()) {
            forget(fd);
            return;
        }
    }
    request.body = buffer.substr(bodyStart, contentLength);
    request.receivedAt = monotonicNow();

    std::size_t slot;
    Reply reply;
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // An index, not a reference: other connections may append meanwhile and move the vector's
        // elements, but their positions never change.
        slot = requests_.size();
        requests_.push_back(request);
        // A queued reply is used up and the handler is not asked. With neither, the
        // default-constructed Reply goes out.
        if (!queued_.empty()) {
            reply = std::move(queued_.front());
            queued_.pop_front();
        } else {
            handler = handler_;
        }
    }
    changed_.notify_all();
    // The handler runs outside the lock: it may look at requests().
    if (handler) {
        // An exception leaving a thread's function would end the whole test process, so it becomes
        // a 500 reply.
        try {
            reply = handler(request);
        } catch (...) {
            reply = Reply();
            reply.status = 500;
            reply.body = "{\"error\": \"test handler failed\"}";
        }
    }

    // The wait comes first, so a dropped reply can be delayed or held as well.
    if (!waitBeforeReply(reply, fd) || reply.drop) {
        forget(fd);
        return;
    }
    std::string out = "HTTP/1.1 " + decimal(reply.status) + " OK\r\n";
    out += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + decimal(static_cast<long long>(reply.body.size())) + "\r\nConnection: close\r\n\r\n";
    out += reply.body;
    // Stamped before the write: once written, the client may send its next request before this
    // thread runs again.
    const std::uint64_t replying = monotonicNow();
    // A failed write leaves repliedAt at 0.
    if (tessaray::writeAll(fd, out.data(), out.size())) {
        std::lock_guard lock(mutex_);
        requests_[slot].repliedAt = replying;
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read the reply and close first, so it never sees a reset.
    pollfd wait{fd, POLLIN, 0};
    ::poll(&wait, 1, 1000);
    // Reached once the client closes, sends more or lets a second pass; until then the connection
    // counts as open.
    forget(fd);
}

}  // namespace tessaray::testing
