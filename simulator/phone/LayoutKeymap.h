#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "KeyboardLayout.h"

namespace phonesim {

// What each key usage types on one hardware-keyboard layout, as the phone's own keyboard
// software has it (Apple's US, French and German layouts). Dead keys compose with the next key.
class LayoutKeymap {
 public:
  struct Output {
    std::string_view text;  // UTF-8, one character
    bool dead = false;      // an accent waiting for the next key
  };

  static const LayoutKeymap& forLayout(KeyboardLayout layout);

  // Nullopt when the key types nothing at that modifier level.
  std::optional<Output> output(std::uint16_t usage, bool shift, bool option) const;

  // The text of a dead accent followed by a typed character: the composed letter when there is
  // one ("^" and "e" give "ê"), the accent alone before a space, else the accent then the text.
  static std::string compose(std::string_view accent, std::string_view next);

 private:
  struct Entry {
    std::string text;
    bool dead = false;
  };
  // (usage, shift, option) -> what it types.
  using Key = std::tuple<std::uint16_t, bool, bool>;

  // Letters a..z (other characters are placeholders) on usages 4, 5, ... in order, with their
  // capitals on shift; also the space bar.
  void addLetters(std::string_view lettersByUsage);
  void add(std::uint16_t usage, std::string_view plain, std::string_view shifted);
  void addDead(std::uint16_t usage, bool shift, std::string_view accent);
  void addOption(std::uint16_t usage, bool shift, std::string_view text);

  static LayoutKeymap makeUs();
  static LayoutKeymap makeFr();
  static LayoutKeymap makeDe();

  std::map<Key, Entry> entries_;
};

}  // namespace phonesim
