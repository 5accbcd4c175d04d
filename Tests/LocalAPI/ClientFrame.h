#pragma once

#include <cstdint>
#include <string>

namespace tessaray::testing {

// A WebSocket frame as a client sends it: FIN and the opcode, the shortest length form, and the
// payload masked with `key` (unmasked when `key` is empty).
inline std::string clientFrame(std::uint8_t opcode, const std::string& payload,
                               const std::string& key = "\x11\x22\x33\x44") {
    std::string frame(1, static_cast<char>(0x80 | opcode));
    const char mask = key.empty() ? 0 : static_cast<char>(0x80);
    if (payload.size() <= 125) {
        frame.push_back(static_cast<char>(mask | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        frame.push_back(static_cast<char>(mask | 126));
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
        frame.push_back(static_cast<char>(mask | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
    }
    frame += key;
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame.push_back(key.empty() ? payload[i] : static_cast<char>(payload[i] ^ key[i % 4]));
    return frame;
}

}  // namespace tessaray::testing
