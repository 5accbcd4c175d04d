#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessaray {

// Turns one character typed or pasted on the desktop into the key chord that types the same
// character on the phone, for the phone's keyboard layout (chosen in the settings or guessed from
// the input source and the preferred languages). Characters outside the layout's table are first
// folded to a plain ASCII look-alike; what still cannot be typed is left to the paste fallback.
class KeyboardTranslator {
public:
    KeyboardTranslator() = delete;

    struct Chord {
        std::uint16_t usage = 0;  // USB HID keyboard-page usage
        std::string token;        // the character the chord types, after folding
        std::uint8_t mods = 0;    // 1 shift, 2 control, 4 option, 8 command
        bool operator==(const Chord&) const = default;
    };

    enum class PhoneLayout { physical, us, fr, de };
    static std::string_view rawValue(PhoneLayout layout);

    struct Key {
        std::uint16_t usage = 0;
        bool shift = false;
        bool operator==(const Key&) const = default;
    };
    // One-character strings to the key that types them; built once, on first use.
    using Table = std::unordered_map<std::string, Key>;
    static const Table& asciiToHID_US();
    static const Table& asciiToHID_FR();
    static const Table& asciiToHID_DE();
    // One-character strings to their one-character ASCII replacement.
    static const std::unordered_map<std::string, std::string>& compat();

    // The layout to type for, read again from the settings on every call.
    static PhoneLayout phoneLayout();
    // The chord for the first character of `text` with the desktop's modifier bits, or nothing
    // when that character cannot be typed in the current layout.
    static std::optional<Chord> resolve(std::string_view text, std::uint8_t hostMods);
    // The ASCII look-alike of the first character of `text`, or the empty string.
    static std::string fold(std::string_view text);
    // False only when TESSARAY_KB_PASTE is "0", "off", "false" or "no" (trimmed, any case).
    static bool pasteUnmapped();
    // Replaces the general pasteboard's content with `text`; gives the command-V chord.
    static Chord pasteChords(const std::string& text);
    // The layout guessed from the first preferred language, else from the input source.
    static PhoneLayout resolveAuto();
    static std::string currentInputSourceID();

    // Where the once-per-process layout line goes; an empty sink is the system log. Installing a
    // sink also re-arms the line, so the next layout resolution writes it to the new sink.
    using LogSink = std::function<void(const std::string& line)>;
    static void setLogSink(LogSink sink);

private:
    static bool isAZERTY(std::string_view id);
    static bool isQWERTYFamily(std::string_view id);
    static void logAutoIfNeeded(PhoneLayout layout);
};

}  // namespace tessaray
