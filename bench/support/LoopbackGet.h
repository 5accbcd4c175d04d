/*
 * Opens a fresh TCP connection for one request and gathers the whole reply before parsing the
 * status and the body. No length header is read: the request asks the server to close the
 * connection, and that close marks the end of the reply.
 */
#pragma once

// The process benches' one plain HTTP request to the programs they time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace tessaray::bench {

// One GET on loopback: the status code and the body, or none when nothing answered in time.
inline std::optional<std::pair<int, std::string>> loopbackGet(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // The second bounds each blocking send or receive, not the whole exchange: a reply whose
    // pieces keep arriving within a second of each other may take longer.
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::pair<int, std::string>> result;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            std::string reply;
            char buffer[4096];
            for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(got));
            // Twelve characters are the nine of the prefix and three digits, so "HTTP/1.1 200"
            // yields 200. A reply without a blank line gives an empty body.
            if (reply.starts_with("HTTP/1.1 ") && reply.size() >= 12) {
                const auto bodyAt = reply.find("\r\n\r\n");
                result.emplace(std::atoi(reply.substr(9, 3).c_str()),
                               bodyAt == std::string::npos ? std::string() : reply.substr(bodyAt + 4));
            }
        }
    }
    ::close(fd);
    return result;
}

}  // namespace tessaray::bench
