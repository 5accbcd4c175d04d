#pragma once

#include <charconv>
#include <cstdint>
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

// `value`'s lowest `digits` hex digits, lower case, appended to `out`.
inline void appendHex(std::string& out, std::uint32_t value, int digits) {
  constexpr char hexDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hexDigits[(value >> shift) & 0xF]);
}

// The white space a C locale's isspace() names, as a set.
inline constexpr std::string_view asciiBlanks = " \t\n\r\f\v";

// `text` without ASCII white space at either end.
inline std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(asciiBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(asciiBlanks) - first + 1);
}

}  // namespace tessaray_engine
