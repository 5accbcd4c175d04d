#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace phonesim {

// The 16-byte header before every usbmuxd message: four little-endian 32-bit fields.
struct UsbmuxHeader {
  static constexpr std::size_t size = 16;
  static constexpr std::uint32_t protocolVersion = 1;
  static constexpr std::uint32_t plistMessage = 8;
  // Requests are a few hundred bytes; anything beyond this is not a client of ours.
  static constexpr std::uint32_t maxBody = 65536;

  std::uint32_t length = 0;  // header included
  std::uint32_t version = protocolVersion;
  std::uint32_t messageType = plistMessage;
  std::uint32_t tag = 0;

  static UsbmuxHeader decode(const std::array<std::uint8_t, size>& bytes);
  std::array<std::uint8_t, size> encode() const;

  // Header and body of one property-list message.
  static std::string message(std::string_view body, std::uint32_t tag);
};

}  // namespace phonesim
