#pragma once

#include <charconv>
#include <string>
#include <string_view>

namespace tessaray_engine {

// Locale-free number texts for log lines and replies (printf's %d, %.1f and %.0f, whatever the
// C locale says).
inline std::string integerText(long long value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

inline std::string fixedText(double value, int decimals) {
  char digits[64];
  const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) return "nan";
  return std::string(digits, result.ptr);
}

}  // namespace tessaray_engine
