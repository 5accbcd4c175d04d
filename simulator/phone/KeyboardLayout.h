#pragma once

#include <optional>
#include <string_view>

namespace phonesim {

// The phone's hardware-keyboard layout: which character a key usage types.
enum class KeyboardLayout { us, fr, de };

// "us", "fr" or "de" (exact, lower case); anything else is nullopt.
std::optional<KeyboardLayout> parseKeyboardLayout(std::string_view text);

// The inverse of parseKeyboardLayout.
std::string_view keyboardLayoutName(KeyboardLayout layout);

}  // namespace phonesim
