#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tessaray::testing {

// A plain TCP client for tests of the server's framing: it sends exactly the bytes given and reads
// replies as they come, with a time limit on each wait.
class RawHttpClient {
public:
    struct Reply {
        int status = 0;
        std::string head;  // status line and header lines, up to the empty line
        std::string body;
        std::optional<std::string> header(const std::string& lowerCaseName) const;
    };

    // Connects to 127.0.0.1:port (or `address`), from `source` when given; throws when it cannot.
    explicit RawHttpClient(std::uint16_t port, const std::string& address = "127.0.0.1",
                           const std::string& source = "");
    ~RawHttpClient();
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    // False when the connection took not all of them (the server closed or reset it).
    bool send(const std::string& bytes);
    // The next reply; its body is Content-Length bytes (none for a HEAD request or a 204). None
    // when nothing complete arrives in time or the connection ends first.
    std::optional<Reply> readReply(bool headRequest = false,
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // The next `count` bytes as they come, whatever they are; none when they do not all arrive in
    // time.
    std::optional<std::string> read(std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // True when the server closes the connection within the time (bytes before the end are read
    // and dropped).
    bool waitForClose(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // True when no byte arrives for that long.
    bool staysSilent(std::chrono::milliseconds time);
    // Closes the sending side only.
    void shutdownSend();
    // Sends the bytes with the end of the sending side in the same segment, so that the server
    // finds the end there as soon as it finds the bytes.
    void sendAndEndSending(const std::string& bytes);
    // Closes the connection with a reset, as a client that was killed does.
    void reset();
    // Makes the receive buffer as small as the system allows, so that a client that stops reading
    // stops the server's writes soon.
    void shrinkReceiveBuffer();

    // A non-loopback IPv4 address of this machine, to be a remote peer of itself; none without one.
    static std::optional<std::string> machineIPv4Address();

    // One request and its reply on a fresh connection.
    static std::optional<Reply> exchange(std::uint16_t port, const std::string& request, bool headRequest = false);

private:
    // Reads more bytes into pending_ within the time; false on close or time-out.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string pending_;
    bool closed_ = false;
};

}  // namespace tessaray::testing
