#pragma once

// The reference of the input timings: one hop between processes, as a raw round trip of one
// 6-byte input frame over a Unix stream socket to a thread that echoes it.

#include "BenchSupport.h"
#include "Support/Clock.h"
#include "Support/SocketWrite.h"
#include "Support/UnixSocket.h"
#include "Support/UniqueFd.h"

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace tessaray::bench {

// A listener at `path` whose one connection echoes every 6-byte frame back.
class EchoServer {
public:
    explicit EchoServer(const std::string& path) : listener_(listenUnixSocket(path)) {
        if (!listener_) std::abort();
        thread_ = std::thread([this] {
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            char frame[6];
            while (connection && readExactly(connection.get(), frame, sizeof(frame))) {
                if (!writeAll(connection.get(), frame, sizeof(frame))) break;
            }
        });
        client_ = connectUnixSocket(path);
        if (!client_) std::abort();
    }
    ~EchoServer() {
        ::shutdown(client_.get(), SHUT_RDWR);
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    // Nanoseconds from the write to the echo's last byte.
    std::uint64_t roundTrip() {
        char frame[6] = {1, 1, 0, 0x40, 0, 0x7F};
        const auto start = monotonicNow();
        if (!writeAll(client_.get(), frame, sizeof(frame)) || !readExactly(client_.get(), frame, sizeof(frame)))
            std::abort();
        return monotonicNow() - start;
    }

private:
    UniqueFd listener_;
    UniqueFd client_;
    std::thread thread_;
};

}  // namespace tessaray::bench
