#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessaray {

// Turns one character typed or pasted on the desktop into the key chords that type the same
// character on the phone, for the phone's keyboard layout (chosen in the settings or guessed from
// the input source and the preferred languages). A character the layout has a key for is typed
// with that key (é on the French layout, ü on the German), one the layout composes with a dead
// accent as that accent and its letter (ê as ^ and e on the French layout); typographic quotes,
// dashes and spaces are typed as the ASCII character they read as. Anything else is left to the
// paste fallback, so that a letter never arrives as another letter; only with the paste fallback
// off is it folded to a plain ASCII look-alike, which is the best the phone can then be given.
class KeyboardTranslator {
public:
    KeyboardTranslator() = delete;

    struct Chord {
        std::uint16_t usage = 0;  // USB HID keyboard-page usage
        std::string token;        // the character the chord types, after folding
        std::uint8_t mods = 0;    // 1 shift, 2 control, 4 option, 8 command
        bool operator==(const Chord&) const = default;
    };
    static constexpr std::uint8_t shiftBit = 1;
    static constexpr std::uint8_t controlBit = 2;
    static constexpr std::uint8_t optionBit = 4;
    static constexpr std::uint8_t commandBit = 8;

    enum class PhoneLayout { physical, us, fr, de };
    static std::string_view rawValue(PhoneLayout layout);

    struct Key {
        std::uint16_t usage = 0;
        bool shift = false;
        bool option = false;
        bool operator==(const Key&) const = default;
    };
    // One-character strings to the key that types them; built once, on first use.
    using Table = std::unordered_map<std::string, Key>;
    static const Table& asciiToHID_US();
    static const Table& asciiToHID_FR();
    static const Table& asciiToHID_DE();
    // The characters beyond ASCII that a layout has a key of its own for; none on the US layout.
    static const Table& layoutKeys(PhoneLayout layout);
    // The accents a layout has dead keys for, each with its key; none on the US layout.
    static const Table& deadKeys(PhoneLayout layout);
    // What `key` types on `layout`, as these tables have the phone's keys: a character, or a dead
    // accent that waits for the next key; nothing for a key they give no character (and on
    // `physical`, which has no keys of its own).
    struct Output {
        std::string text;
        bool dead = false;
        bool operator==(const Output&) const = default;
    };
    static std::optional<Output> output(PhoneLayout layout, Key key);
    // One-character strings to their one-character ASCII replacement.
    static const std::unordered_map<std::string, std::string>& compat();

    // The layout to type for, read again from the settings on every call.
    static PhoneLayout phoneLayout();
    // The chord for the first character of `text` with the desktop's modifier bits, when one key
    // types it in the layout the phone is set to (phoneKeyboardLayout: under `physical` the
    // desktop's own, where the phone has one like it); nothing otherwise (a character that needs a dead accent
    // included, unless the paste fallback is off and it folds to a key).
    static std::optional<Chord> resolve(std::string_view text, std::uint8_t hostMods);
    // The chords that type the first character of `text`, pressed and released in order: one,
    // a dead accent and its letter, or a dead accent and a space for the accent alone; empty when
    // the current layout cannot type it.
    static std::vector<Chord> resolveSequence(std::string_view text, std::uint8_t hostMods);
    // The ASCII look-alike of the first character of `text`, or the empty string.
    static std::string fold(std::string_view text);
    // False only when TESSARAY_KB_PASTE is "0", "off", "false" or "no" (trimmed, any case).
    static bool pasteUnmapped();
    // Lends `text` to the general pasteboard until the phone has read it (the user's clipboard
    // then comes back); gives the command-V chord. `ended`, when given, hears when the lend is
    // over and whether the text was read (Pasteboard::lendString).
    static Chord pasteChords(const std::string& text, std::function<void(bool read)> ended = {});
    // The layout the phone itself is set to, so that it types what the desktop's keys show: the
    // layout typed for, and under `physical` (keys go by their position) the layout of the
    // desktop's keys when the phone has one like it (US, French, German); else `physical`.
    static PhoneLayout phoneKeyboardLayout();
    // The phone layout whose keys are where the input source `id`'s are; none for any other.
    static std::optional<PhoneLayout> layoutOfKeys(std::string_view id);
    // The layout guessed from the first preferred language, else from the input source.
    static PhoneLayout resolveAuto();
    static std::string currentInputSourceID();

    // Where the once-per-process layout line goes; an empty sink is the system log. Installing a
    // sink also re-arms the line, so the next layout resolution writes it to the new sink.
    using LogSink = std::function<void(const std::string& line)>;
    static void setLogSink(LogSink sink);

private:
    static std::vector<Chord> chords(std::string_view text, std::uint8_t hostMods, bool withDeadKeys);
    static bool isAZERTY(std::string_view id);
    static bool isQWERTYFamily(std::string_view id);
    static void logAutoIfNeeded(PhoneLayout layout);
};

}  // namespace tessaray
