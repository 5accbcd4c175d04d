#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tessaray {

// The Mac's virtual key codes to USB HID keyboard-page usages.
namespace MacHID {

// Letters, digits, punctuation, Tab, Space and the ISO section key: each to the usage of the same
// key. Return is not here.
std::optional<std::uint16_t> letterDigitPunctuation(std::uint16_t keyCode);
// Return, Enter, Tab, Space, Delete, Escape, Caps Lock, F1 to F12, Help and the navigation keys.
std::optional<std::uint16_t> specialUsage(std::uint16_t keyCode);

// The tables as (key code, usage) pairs in key-code order.
const std::vector<std::pair<std::uint16_t, std::uint16_t>>& letterDigitPunctuationTable();
const std::vector<std::pair<std::uint16_t, std::uint16_t>>& specialUsageTable();

}  // namespace MacHID
}  // namespace tessaray
