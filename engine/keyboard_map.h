#pragma once

// What the phone's virtual keyboard is sent: it takes US-layout usages only, so a typed
// character is folded to the ASCII character nearest to it (é → e, ß → s, ﬁ → f) and looked up
// in the US table. Also the hardware buttons and the map of keys held down.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "us_keyboard.h"

namespace tessaray_engine::keyboard_map {

struct CompatEntry {
  char32_t glyph;
  std::string_view ascii;  // one ASCII character, or empty: the glyph types nothing
};

// Characters whose nearest ASCII character no decomposition gives (ø, ł, €, Greek, Cyrillic...).
extern const std::span<const CompatEntry> COMPAT;

// The ASCII character (at most one, as UTF-8) nearest to the first character of text; empty
// when there is none. Bad UTF-8 counts as U+FFFD.
std::string fold_glyph(std::string_view text);

// The usage typing glyph on the given layout table: glyph as is, else its fold, the fold's
// lower case, then its upper case. None for an empty glyph or one that folds to nothing.
std::optional<device_services::KeyUsage> glyph_to_hid(std::string_view glyph,
                                                      std::span<const device_services::UsKey> table);

struct ButtonUsage {
  std::string_view name;
  std::uint16_t page;
  std::uint16_t usage;
};

// The hardware buttons, all on the consumer page.
extern const std::span<const ButtonUsage> BUTTONS;
std::optional<ButtonUsage> findButton(std::string_view name);

// Modifier bits of a key command.
inline constexpr int MOD_SHIFT = 1;
inline constexpr int MOD_CTRL = 2;
inline constexpr int MOD_ALT = 4;
inline constexpr int MOD_GUI = 8;

// What a key command holds down: its key, and the modifiers of its moment.
struct KeyChord {
  std::uint16_t usage = 0;
  std::vector<std::uint16_t> modifiers;
  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

// The chord of a key command: usage (when not 0) with the modifiers of mods, else the US usage of
// character with shift as the character needs it and only control and command from mods. None
// when the command maps to nothing.
std::optional<KeyChord> keyChord(std::uint16_t usage, std::string_view character, int mods);

// The keys held down, by the command that pressed them ("u:" and the usage, or the character),
// so that a key up releases exactly what its key down pressed. Every held key stays in the
// report, but the modifiers are those of the newest press still held: a letter pressed while a
// shifted one is still down (fast typing rolls over) is typed with the modifiers it came with,
// not with the other key's Shift.
class TypingMap {
 public:
  static std::string token(std::uint16_t usage, std::string_view character);

  void press(const std::string& token, KeyChord chord);
  void release(const std::string& token);
  void clear();

  // Everything held: what the next keyboard report says.
  const std::set<std::uint16_t>& held() const { return held_; }

 private:
  struct Pressed {
    KeyChord chord;
    std::uint64_t order = 0;
  };
  void collect();

  std::map<std::string, Pressed, std::less<>> tokens_;
  std::uint64_t presses_ = 0;
  std::set<std::uint16_t> held_;
};

}  // namespace tessaray_engine::keyboard_map
