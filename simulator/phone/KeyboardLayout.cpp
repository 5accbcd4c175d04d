/*
 * Converts layout names to enum values and back. The two lists must stay in step, because a value
 * without a case is reported as "us".
 */
#include "KeyboardLayout.h"

namespace phonesim {

std::optional<KeyboardLayout> parseKeyboardLayout(std::string_view text) {
  if (text == "us") return KeyboardLayout::us;
  if (text == "fr") return KeyboardLayout::fr;
  if (text == "de") return KeyboardLayout::de;
  return std::nullopt;
}

std::string_view keyboardLayoutName(KeyboardLayout layout) {
  switch (layout) {
    case KeyboardLayout::us: return "us";
    case KeyboardLayout::fr: return "fr";
    case KeyboardLayout::de: return "de";
  }
  return "us";
}

}  // namespace phonesim
