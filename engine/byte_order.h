#pragma once

// Fixed-width integers written into wire buffers: RTCP's big-endian words, the video socket's and
// the frame ring's little-endian fields.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tessaray_engine {

inline void putLittleEndian(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <std::size_t N>
void putBigEndianWord(std::array<std::uint8_t, N>& packet, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) packet[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

}  // namespace tessaray_engine
