#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// RFC 6455 framing as the viewer stream uses it: the server sends unmasked, unfragmented frames
// (binary ones, and the answers to a client's Ping and Close); client frames are read as the RFC
// asks of a server that negotiated no extension: masked, with no RSV bit, of a known opcode, and
// control frames whole and short; fragmented messages are joined.
namespace LocalAPIWebSocketFrame {

enum Opcode : std::uint8_t { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

// A control frame (Close, Ping, Pong) carries at most this much.
inline constexpr std::size_t maxControlPayload = 125;
// The Close statuses the server ends with: a client that broke the framing rules, a text that is
// not UTF-8, a message past the bound.
inline constexpr std::uint16_t protocolErrorStatus = 1002;
inline constexpr std::uint16_t invalidPayloadStatus = 1007;
inline constexpr std::uint16_t policyViolationStatus = 1008;
inline constexpr std::uint16_t tooBigStatus = 1009;

// The header of a final frame of `opcode` and `payloadSize` bytes: FIN with the opcode, and the
// length in its shortest form (7 bits up to 125, 16 bits up to 65535, 64 bits above).
std::string header(Opcode opcode, std::size_t payloadSize);
inline std::string binaryHeader(std::size_t payloadSize) { return header(binary, payloadSize); }

// The Close that answers a client's Close with `payload`: its status code echoed, or none when it
// gave none; 1002 for a status no endpoint may send (below 1000, 1004 to 1006, 1015, 1016 to
// 2999, 5000 and above) or a payload of one byte, 1007 for a reason that is not UTF-8.
std::string closeReply(std::string_view payload);
// A Close with `status` and no reason.
std::string closeFrame(std::uint16_t status);

struct Frame {
    std::uint8_t opcode = 0;
    std::string payload;
};

// Client messages and control frames from the bytes of any number of reads: frames that share a
// read and frames that span several are all taken, each byte looked at a bounded number of times.
// A frame that breaks the rules, or a message that would grow past `maxPayload` bytes or
// `maxFragments` frames (1009), or whose fragments still come `maxMessageTime` after its first
// (1008), makes the stream unusable: its framing cannot be trusted past it, and failure() tells
// the Close status. So a message is bounded however small its fragments are, empty ones too.
class Parser {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        std::size_t maxPayload = 64 * 1024;
        std::size_t maxFragments = 256;
        Clock::duration maxMessageTime = std::chrono::seconds(10);
    };

    Parser();
    explicit Parser(Limits limits);

    // Bytes read at `now`.
    void append(std::string_view bytes, Clock::time_point now = Clock::now());
    // The next whole message (text or binary, its fragments joined) or control frame; none while
    // it has not all arrived, or once failed.
    std::optional<Frame> next();
    std::optional<std::uint16_t> failure() const { return failure_; }

private:
    std::optional<Frame> fail(std::uint16_t status);

    const Limits limits_;
    Clock::time_point now_{};
    std::string buffer_;
    // Bytes at the start of buffer_ already taken; dropped at the next append.
    std::size_t taken_ = 0;
    // The message whose fragments are being joined.
    std::optional<std::uint8_t> messageOpcode_;
    std::string message_;
    std::size_t fragments_ = 0;
    Clock::time_point messageBegan_{};
    std::optional<std::uint16_t> failure_;
};

}  // namespace LocalAPIWebSocketFrame
}  // namespace tessaray
