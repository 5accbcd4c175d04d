#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Json.h"

namespace phonesim {

// One message of the device services: a 4-byte big-endian length, then that many bytes of JSON.
struct ServiceFrame {
  static constexpr std::uint32_t maxLength = 1048576;
  static constexpr std::size_t prefixSize = 4;

  static std::uint32_t decodeLength(const std::array<std::uint8_t, prefixSize>& prefix);
  static bool lengthAllowed(std::uint32_t length) { return length >= 1 && length <= maxLength; }
  static std::string encode(const Json& message);
};

}  // namespace phonesim
