#include "LocalAPIWebSocketFrame.h"

namespace tessaray::LocalAPIWebSocketFrame {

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

std::string closeReply(std::string_view payload) {
    // The reason that may follow the code is the client's; only the code comes back.
    return payload.size() < 2 ? header(close, 0) : header(close, 2) + std::string(payload.substr(0, 2));
}

std::optional<Frame> Parser::next() {
    if (failed_ || buffer_.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
    const std::uint8_t length7 = byte(1) & 0x7F;
    std::size_t header = 2;
    std::uint64_t length = length7;
    if (length7 == 126) {
        if (buffer_.size() < 4) return std::nullopt;
        length = (static_cast<std::uint64_t>(byte(2)) << 8) | byte(3);
        header = 4;
    } else if (length7 == 127) {
        if (buffer_.size() < 10) return std::nullopt;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
        header = 10;
    }
    if (length > maxPayload_) {
        failed_ = true;
        buffer_.clear();
        return std::nullopt;
    }
    const bool masked = (byte(1) & 0x80) != 0;
    const std::size_t maskAt = header;
    if (masked) header += 4;
    if (buffer_.size() < header + length) return std::nullopt;
    Frame frame;
    frame.opcode = byte(0) & 0x0F;
    frame.payload = buffer_.substr(header, static_cast<std::size_t>(length));
    if (masked)
        for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= buffer_[maskAt + i % 4];
    buffer_.erase(0, header + static_cast<std::size_t>(length));
    return frame;
}

}  // namespace tessaray::LocalAPIWebSocketFrame
