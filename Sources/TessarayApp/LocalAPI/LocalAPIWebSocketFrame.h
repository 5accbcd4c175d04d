#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// RFC 6455 framing as the viewer stream uses it: the server sends unmasked, unfragmented frames
// (binary ones, and the answers to a client's Ping and Close); client frames are read whole,
// masked or not, whatever their FIN and RSV bits.
namespace LocalAPIWebSocketFrame {

enum Opcode : std::uint8_t { text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

// A control frame (Close, Ping, Pong) carries at most this much.
inline constexpr std::size_t maxControlPayload = 125;
// The Close status the server ends with when a client breaks the framing rules.
inline constexpr std::uint16_t protocolErrorStatus = 1002;

// The header of a final frame of `opcode` and `payloadSize` bytes: FIN with the opcode, and the
// length in its shortest form (7 bits up to 125, 16 bits up to 65535, 64 bits above).
std::string header(Opcode opcode, std::size_t payloadSize);
inline std::string binaryHeader(std::size_t payloadSize) { return header(binary, payloadSize); }

// The Close that answers a client's Close with `payload`: its status code echoed, or none when it
// gave none.
std::string closeReply(std::string_view payload);
// A Close with `status` and no reason.
std::string closeFrame(std::uint16_t status);

struct Frame {
    std::uint8_t opcode = 0;
    std::string payload;
};

// Client frames from the bytes of any number of reads: frames that share a read and frames that
// span several are all taken. A frame that announces more than `maxPayload` bytes (this includes
// every 64-bit length with its top bit set) makes the stream unusable: its framing cannot be
// followed past it.
class Parser {
public:
    static constexpr std::size_t defaultMaxPayload = 64 * 1024;

    explicit Parser(std::size_t maxPayload = defaultMaxPayload) : maxPayload_(maxPayload) {}

    void append(std::string_view bytes) { buffer_.append(bytes); }
    // The next complete frame; none while it has not all arrived, or once failed().
    std::optional<Frame> next();
    bool failed() const { return failed_; }

private:
    const std::size_t maxPayload_;
    std::string buffer_;
    bool failed_ = false;
};

}  // namespace LocalAPIWebSocketFrame
}  // namespace tessaray
