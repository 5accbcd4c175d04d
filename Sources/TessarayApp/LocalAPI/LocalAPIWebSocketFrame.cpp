/*
 * Writes the server's frame headers and close frames, and parses the client's byte stream into
 * messages and control frames. Bytes go in through append(), then next() is called until it gives
 * nothing, joining fragments on the way. A frame is consumed only once it has arrived whole; until
 * then its header is read afresh on each call. The first violation stores a close status and ends
 * the parser: later bytes are ignored.
 */
#include "LocalAPIWebSocketFrame.h"

#include "Support/UTF8.h"

#include <algorithm>
#include <utility>

namespace tessaray::LocalAPIWebSocketFrame {

// 0x80 marks the frame as final, so every message goes out in one frame, and the length byte's top
// bit stays clear because the server does not mask. The length takes the shortest form: 125 is one
// byte, 300 is 126 then 0x01 0x2C, 70000 is 127 then eight bytes, highest first.
std::string header(Opcode opcode, std::size_t payloadSize) {
    std::string header;
    header.push_back(static_cast<char>(0x80 | opcode));
    if (payloadSize <= 125) {
        header.push_back(static_cast<char>(payloadSize));
    } else if (payloadSize <= 0xFFFF) {
        header.push_back(static_cast<char>(126));
        header.push_back(static_cast<char>((payloadSize >> 8) & 0xFF));
        header.push_back(static_cast<char>(payloadSize & 0xFF));
    } else {
        header.push_back(static_cast<char>(127));
        const auto size = static_cast<std::uint64_t>(payloadSize);
        for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    return header;
}

std::string closeFrame(std::uint16_t status) {
    return header(close, 2) + static_cast<char>(status >> 8) + static_cast<char>(status & 0xFF);
}

namespace {

// The statuses an endpoint may send (RFC 6455 §7.4, and the IANA registry's 1012 to 1014).
bool isSendableStatus(std::uint16_t status) {
    // Leaves out 1004 to 1006, which are reserved and must not appear in a close frame.
    return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) || (status >= 3000 && status <= 4999);
}

}  // namespace

std::string closeReply(std::string_view payload) {
    if (payload.empty()) return header(close, 0);
    // A status takes two bytes, so a single one cannot be valid.
    if (payload.size() == 1) return closeFrame(protocolErrorStatus);
    // Through uint8_t first, as char may be signed: 1000 arrives as 0x03 0xE8, and a sign-extended
    // 0xE8 would overwrite the high byte.
    const auto status = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                   static_cast<std::uint8_t>(payload[1]));
    if (!isSendableStatus(status)) return closeFrame(protocolErrorStatus);
    if (!isValidUTF8(payload.substr(2))) return closeFrame(invalidPayloadStatus);
    // The reason that may follow the code is the client's; only the code comes back.
    return header(close, 2) + std::string(payload.substr(0, 2));
}

Parser::Parser() : Parser(Limits{}) {}

Parser::Parser(Limits limits) : limits_(limits) {}

void Parser::append(std::string_view bytes, Clock::time_point now) {
    if (failure_) return;
    // next() measures a message's age by this time, not by a clock of its own.
    now_ = now;
    // Frames already taken are erased here in one go, rather than shifting the buffer after each
    // frame.
    buffer_.erase(0, taken_);
    taken_ = 0;
    buffer_.append(bytes);
}

// Returns the same empty result as a wait for more bytes; failure_ tells the two apart.
std::optional<Frame> Parser::fail(std::uint16_t status) {
    failure_ = status;
    buffer_.clear();
    taken_ = 0;
    message_.clear();
    return std::nullopt;
}

std::optional<Frame> Parser::next() {
    while (!failure_) {
        const std::string_view rest = std::string_view(buffer_).substr(taken_);
        if (rest.size() < 2) return std::nullopt;
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(rest[i]); };
        const bool fin = (byte(0) & 0x80) != 0;
        const std::uint8_t opcode = byte(0) & 0x0F;
        const bool control = opcode >= close;
        const std::uint8_t length7 = byte(1) & 0x7F;
        // No extension was agreed, so no RSV bit has a meaning; clients always mask.
        if ((byte(0) & 0x70) != 0 || (byte(1) & 0x80) == 0) return fail(protocolErrorStatus);
        if (opcode != continuation && opcode != text && opcode != binary && opcode != close && opcode != ping &&
            opcode != pong)
            return fail(protocolErrorStatus);
        if (control && (!fin || length7 > maxControlPayload)) return fail(protocolErrorStatus);
        // A continuation needs a message under way, and a text or binary frame needs none: a text
        // frame between two fragments fails here.
        if (!control && (opcode == continuation) != messageOpcode_.has_value()) return fail(protocolErrorStatus);
        // A message still under way past its time, whatever its fragments or the frames between them.
        if (messageOpcode_ && now_ - messageBegan_ > limits_.maxMessageTime) return fail(policyViolationStatus);
        if (!control && fragments_ + 1 > limits_.maxFragments) return fail(tooBigStatus);
        std::size_t headerSize = 2;
        std::uint64_t length = length7;
        if (length7 == 126) {
            if (rest.size() < 4) return std::nullopt;
            length = (static_cast<std::uint64_t>(byte(2)) << 8) | byte(3);
            headerSize = 4;
        } else if (length7 == 127) {
            if (rest.size() < 10) return std::nullopt;
            length = 0;
            for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
            if ((length >> 63) != 0) return fail(protocolErrorStatus);
            headerSize = 10;
        }
        const std::size_t joined = control ? 0 : message_.size();
        // Checked from the header alone, so an oversized payload is refused before it is buffered.
        // The limit covers the joined message: with a limit of 1000 and 900 bytes joined, a
        // fragment of 101 fails. The min keeps the unsigned subtraction from wrapping. Control
        // frames count by themselves.
        if (length > limits_.maxPayload - std::min(joined, limits_.maxPayload)) return fail(tooBigStatus);
        const std::size_t maskAt = headerSize;
        headerSize += 4;
        // Nothing has been changed yet, so the next call can start over at the same header.
        if (rest.size() < headerSize + length) return std::nullopt;
        std::string payload(rest.substr(headerSize, static_cast<std::size_t>(length)));
        // The four mask bytes repeat over the payload: byte 5 is combined with mask byte 1.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= rest[maskAt + i % 4];
        taken_ += headerSize + static_cast<std::size_t>(length);
        // Leaves the message under way untouched, so a ping may come between its fragments.
        if (control) return Frame{opcode, std::move(payload)};
        if (opcode != continuation) {
            messageOpcode_ = opcode;
            // Set by the first fragment only, so further fragments do not extend the time allowed.
            messageBegan_ = now_;
        }
        ++fragments_;
        message_ += payload;
        if (!fin) continue;
        // Carries the first fragment's opcode, as continuations have none of their own, and leaves
        // message_ empty for the next message.
        Frame frame{*messageOpcode_, std::exchange(message_, {})};
        messageOpcode_.reset();
        fragments_ = 0;
        return frame;
    }
    return std::nullopt;
}

}  // namespace tessaray::LocalAPIWebSocketFrame
