/*
 * Speaks to a server over one blocking TCP socket and leaves the framing to the test. Received
 * bytes gather in pending_, which fill() extends and readReply() and read() consume from the
 * front, so bytes beyond one reply stay for the next call. Each waiting method turns its time
 * limit into one deadline, which all its calls of fill() share. Once closed_ is set, fill() reads
 * no more, but bytes already in pending_ can still be taken.
 */
#include "RawHttpClient.h"

#include "Support/TextTrim.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace tessaray::testing {

// Walks from one CRLF to the next, starting at the one that ends the status line, which is thereby
// skipped. The first match wins. Only the name in the reply is lowercased, so a caller's name with
// capitals would never match.
std::optional<std::string> RawHttpClient::Reply::header(const std::string& lowerCaseName) const {
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos && start + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", start + 2);
        const std::string line = head.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && asciiLowercased(line.substr(0, colon)) == lowerCaseName)
            return std::string(trimASCIIWhitespace(line.substr(colon + 1)));
        start = end;
    }
    return std::nullopt;
}

RawHttpClient::RawHttpClient(std::uint16_t port, const std::string& address, const std::string& source) {
    // A colon occurs in IPv6 addresses but not in dotted IPv4 ones.
    const bool v6 = address.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    int result = -1;
    if (v6) {
        sockaddr_in6 peer{};
        peer.sin6_family = AF_INET6;
        peer.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &peer.sin6_addr);
        result = ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    } else {
        // A source address is used for IPv4 only. Its port stays 0, so the system picks a free
        // one.
        if (!source.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
                // Saved first, because close() may overwrite errno. The socket is closed by hand
                // since the destructor does not run when a constructor throws; the same holds for
                // a failed connect below.
                const int error = errno;
                ::close(fd_);
                throw std::system_error(error, std::generic_category(), "bind");
            }
        }
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
        result = ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    }
    if (result != 0) {
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "connect");
    }
}

RawHttpClient::~RawHttpClient() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> RawHttpClient::machineIPv4Address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (auto* entry = list; entry && !found; entry = entry->ifa_next) {
        // An interface may be listed without an address, so the pointer is checked before the
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
        if (!std::string(text).starts_with("127.")) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

void RawHttpClient::reset() {
    // Lingering switched on with a time of zero makes close() drop unsent data and send a reset
    // instead of the normal end.
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    // Keeps the destructor from closing the number again, which by then may belong to another
    // descriptor.
    fd_ = -1;
    closed_ = true;
}

void RawHttpClient::shrinkReceiveBuffer() {
    // The kernel raises so small a value to its own minimum.
    const int size = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool RawHttpClient::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and kill the test process. The call may also take only part of the bytes, hence the
        // loop.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void RawHttpClient::shutdownSend() { ::shutdown(fd_, SHUT_WR); }

void RawHttpClient::sendAndEndSending(const std::string& bytes) {
    // Corked, the bytes wait in the socket, and the FIN rides on their last segment.
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    send(bytes);
    shutdownSend();
}

// Makes at most one recv(). False means either time-out or end, and callers that must tell them
// apart look at closed_.
bool RawHttpClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    // Rounded up, so that a wait of a millisecond still looks.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    // Zero is the orderly end and a negative result an error such as a reset; both count as
    // closed.
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Nothing leaves pending_ until the whole reply is there, so after a time-out a later call can
// still read it from its start.
std::optional<RawHttpClient::Reply> RawHttpClient::readReply(bool headRequest, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
    Reply reply;
    // Keeps the CRLF of the last header line and drops the empty line, which is why the body
    // starts at end + 4.
    reply.head = pending_.substr(0, end + 2);
    // The status starts at index 9, after "HTTP/1.1 ".
    reply.status = std::stoi(reply.head.substr(9, 3));
    std::size_t length = 0;
    // A reply to HEAD may announce the length of a body that never comes, and waiting for it would
    // run into the time limit. Without the header the body is taken as empty.
    if (const auto value = reply.header("content-length"); value && !headRequest) length = std::stoul(*value);
    while (pending_.size() < end + 4 + length)
        if (!fill(deadline)) return std::nullopt;
    reply.body = pending_.substr(end + 4, length);
    pending_.erase(0, end + 4 + length);
    return reply;
}

std::optional<std::string> RawHttpClient::read(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending_.size() < count)
        if (!fill(deadline)) return std::nullopt;
    std::string bytes = pending_.substr(0, count);
    pending_.erase(0, count);
    return bytes;
}

bool RawHttpClient::waitForClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
        // A false from fill() with the connection still open is the time-out. A true means that
        // bytes came before the end, and the wait goes on.
        if (!fill(deadline) && !closed_) return false;
    }
    return true;
}

bool RawHttpClient::staysSilent(std::chrono::milliseconds time) {
    const std::size_t before = pending_.size();
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fill(deadline)) return false;
        // The end of the connection does not count as silence: it must stay open for the whole
        // time.
        if (closed_) return false;
    }
    return pending_.size() == before;
}

std::optional<RawHttpClient::Reply> RawHttpClient::exchange(std::uint16_t port, const std::string& request,
                                                            bool headRequest) {
    RawHttpClient client(port);
    // The result is not looked at; the caller judges by the reply alone, or by its absence.
    client.send(request);
    return client.readReply(headRequest);
}

}  // namespace tessaray::testing
