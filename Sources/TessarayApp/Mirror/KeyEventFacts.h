#pragma once

#include <cstdint>
#include <string>

namespace tessaray {

// One key press or release as the mirror's key handling reads it, in the Mac's terms: the
// virtual key code of the physical key, the characters it types with Shift and AltGr applied
// (Ctrl and Super removed), the characters with only Shift applied, the modifier bits (shift 1,
// control 2, option 4, command 8) and whether it is an auto-repeat.
struct KeyEventFacts {
    std::uint16_t keyCode = 0;
    std::string characters;
    std::string charactersIgnoringModifiers;
    std::uint8_t modifiers = 0;
    bool isRepeat = false;
    bool operator==(const KeyEventFacts&) const = default;
};

}  // namespace tessaray
