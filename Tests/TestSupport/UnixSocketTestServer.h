#pragma once

#include "Support/UniqueFd.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaray::testing {

// A Unix stream socket server for tests: listens on a path (put it in a TempDir), accepts every
// connection and records each chunk of bytes it reads, with its monotonicNow() arrival time and
// the index of the connection (0 for the first accepted). One thread of its own does the work;
// the destructor stops it and removes the socket file.
class UnixSocketTestServer {
public:
    struct Chunk {
        std::string bytes;
        std::uint64_t receivedAt;  // monotonicNow() right after the read returned
        std::size_t connection;
    };

    // Listens at once; throws std::system_error when the path cannot be bound.
    explicit UnixSocketTestServer(std::string path);
    ~UnixSocketTestServer();
    UnixSocketTestServer(const UnixSocketTestServer&) = delete;
    UnixSocketTestServer& operator=(const UnixSocketTestServer&) = delete;

    const std::string& path() const { return path_; }

    std::vector<Chunk> chunks() const;
    // Every byte received so far, in arrival order; or those of one connection.
    std::string bytes() const;
    std::string bytes(std::size_t connection) const;
    std::size_t byteCount() const;
    // Connections accepted so far (closed ones included).
    std::size_t connectionCount() const;

    // True once at least `count` bytes (over all connections) have arrived; false on time-out.
    bool waitForBytes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Shuts down and closes the newest open connection from the server side. When it returns,
    // the peer's next write on that connection fails. False when no connection was open.
    bool closeConnection();
    // While paused nothing is read, so the peer's socket buffer fills and its writes block.
    void pauseReading();
    void resumeReading();

    // Stops the thread, closes every connection and removes the socket file. Idempotent.
    void stop();

private:
    struct Connection {
        UniqueFd fd;
        std::size_t index;
        bool shutDown = false;
    };

    void run();
    void wake();
    void record(std::string bytes, std::size_t connection);

    const std::string path_;
    UniqueFd listener_;
    UniqueFd wakeFd_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Connection> open_;
    std::vector<Chunk> chunks_;
    std::size_t byteCount_ = 0;
    std::size_t accepted_ = 0;
    bool paused_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tessaray::testing
