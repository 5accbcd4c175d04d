#pragma once

// The phone's virtual keyboard takes US-layout usages of the keyboard page; this is that layout
// for the characters a US keyboard types.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tessaray_engine::device_services {

inline constexpr std::uint16_t leftControlUsage = 0xE0;
inline constexpr std::uint16_t leftShiftUsage = 0xE1;
inline constexpr std::uint16_t leftOptionUsage = 0xE2;
inline constexpr std::uint16_t leftCommandUsage = 0xE3;

struct KeyUsage {
  std::uint16_t usage = 0;
  bool needsShift = false;

  friend bool operator==(const KeyUsage&, const KeyUsage&) = default;
};

struct UsKey {
  std::string_view glyph;  // one ASCII character
  KeyUsage key;
};

// Every entry, in usage order.
std::span<const UsKey> usKeyboardTable();

// The usage that types glyph (exactly one character, as UTF-8), or none.
std::optional<KeyUsage> usKeyUsage(std::string_view glyph);

}  // namespace tessaray_engine::device_services
