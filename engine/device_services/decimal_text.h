#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace tessaray_engine::device_services {

// Locale-free decimal text of a number, for messages.
inline std::string decimalText(std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

}  // namespace tessaray_engine::device_services
