#pragma once

#include <cstdint>
#include <optional>
#include <string>

class QKeyEvent;

namespace tessaray {

class XkbKeymap;

// One key press or release as the mirror's key handling reads it, in the Mac's terms: the
// virtual key code of the physical key, the characters it types with Shift and AltGr applied
// (Ctrl and Super removed), the characters with only Shift applied, the modifier bits (shift 1,
// control 2, option 4, command 8), whether it is an auto-repeat, and the accent of a dead key.
// A key without a code is one the desktop made up to deliver text that no key of its keymap
// types (xdotool type, a compose key, an input method): its characters are that text.
struct KeyEventFacts {
    std::optional<std::uint16_t> keyCode;
    std::string characters;
    std::string charactersIgnoringModifiers;
    std::uint8_t modifiers = 0;
    bool isRepeat = false;
    // The spacing accent a dead key puts on the next letter ("^", "¨", "´", "`", "~");
    // empty for every other key.
    std::string deadAccent{};
    // The desktop's keysym of the key (X11), for the Compose key's sequences; 0 where the
    // platform gives none.
    std::uint32_t keysym = 0;
    bool operator==(const KeyEventFacts&) const = default;
};

// The Mac virtual key code of the key with this evdev code, or nothing for a key the mirror does
// not send (modifiers, the keypad but its Enter, media keys).
std::optional<std::uint16_t> macVirtualKeyCode(std::uint32_t evdevCode);

// The facts of a Qt key press or release, with the desktop's keymap; nothing for a key without a
// Mac virtual key code that brings neither text nor a dead accent (the Compose key is kept). Qt's native scan code is the XKB keycode, the evdev code plus 8. The
// modifier bits map Shift to shift, Ctrl to command, Alt to option and Super to control, so the
// desktop's usual shortcut key plays the Mac's command key.
std::optional<KeyEventFacts> makeKeyEventFacts(const QKeyEvent& event);
// The same with the characters from `keymap`; without a keymap both texts stay empty.
std::optional<KeyEventFacts> makeKeyEventFacts(const QKeyEvent& event, const XkbKeymap* keymap);

}  // namespace tessaray
