#pragma once

#include "Support/UniqueFd.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace tessaray {

// One connection to the phone simulator's capture socket: 4-byte big-endian lengths, then one
// JSON object each, after a hello (simulator/PROTOCOL.md, capture layer). Reads run on one thread
// at a time; sends may come from any thread.
class CaptureSocketChannel {
public:
    using Json = nlohmann::json;
    // The simulator's messages are small; anything larger ends the connection.
    static constexpr std::size_t maxMessageBytes = 64 * 1024;

    // Connects and says hello; none when the socket is not there or the greeting fails. Waits
    // for each read and write at most `timeout`.
    static std::optional<CaptureSocketChannel> connect(const std::string& path, std::chrono::milliseconds timeout);

    CaptureSocketChannel(CaptureSocketChannel&& other) noexcept;
    CaptureSocketChannel& operator=(CaptureSocketChannel&&) = delete;

    // Sends one message; false once the connection is broken. A send that fails ends the
    // connection in both directions.
    bool send(const Json& message);
    // Sends a request and reads up to its reply: the reply's "result" on success, none (with
    // `error` set to the reply's code or "transport") otherwise. Events that come first are
    // dropped: the caller reads no events before it starts its reader.
    std::optional<Json> request(const std::string& op, Json arguments, std::string* error = nullptr);
    // The next message, or none at the end of the connection or on a malformed one.
    std::optional<Json> read();
    // The descriptor that came with the bytes read so far, once.
    UniqueFd takeDescriptor() { return std::move(descriptor_); }
    // From now on reads wait without a limit (a reader thread, ended by shutdown()), and a send
    // that finds no room for 250 ms fails: releases go out from whatever thread drops a frame,
    // which must never hang on a simulator that stopped reading.
    void prepareForReader();
    // Ends the connection in both directions: a blocked read returns.
    void shutdown();

private:
    explicit CaptureSocketChannel(UniqueFd socket) : socket_(std::move(socket)) {}
    bool fill();

    UniqueFd socket_;
    std::mutex sendLock_;
    std::string pending_;
    UniqueFd descriptor_;
    std::uint64_t nextId_ = 1;
};

}  // namespace tessaray
