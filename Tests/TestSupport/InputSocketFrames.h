#pragma once

#include "TestSupport/UnixSocketTestServer.h"

#include <chrono>
#include <string>
#include <thread>

namespace tessaray::testing {

// The input writer opens every connection by asking the engine to acknowledge its frames
// (protocol 2): what a test engine received, without that request.
inline const std::string acknowledgeRequest{'\x10', '\x02'};

// What one connection carried after its request.
inline std::string frames(const UnixSocketTestServer& server, std::size_t connection) {
    std::string carried = server.bytes(connection);
    if (carried.starts_with(acknowledgeRequest)) carried.erase(0, acknowledgeRequest.size());
    return carried;
}
// What every connection carried, in connection order.
inline std::string frames(const UnixSocketTestServer& server) {
    std::string all;
    for (std::size_t connection = 0; connection < server.connectionCount(); ++connection)
        all += frames(server, connection);
    return all;
}
// True once `count` bytes of frames have arrived; false on time-out.
inline bool waitForFrames(const UnixSocketTestServer& server, std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (frames(server).size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tessaray::testing
