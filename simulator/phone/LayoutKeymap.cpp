/*
 * Builds one table per keyboard layout, from a key usage with its shift and option state to the
 * text it types, and joins dead accents with the character after them. The tables are filled once,
 * on the first lookup of a layout, and are only read after that. Lookup and composition are
 * separate steps: output() marks an accent as dead, the caller holds it until the next key, then
 * passes both to compose(). Nothing here remembers a pending accent.
 */
#include "LayoutKeymap.h"

#include <array>
#include <utility>

namespace phonesim {

namespace {

// Accent and base are matched as whole UTF-8 strings, so an accent given to addDead() must be
// spelt as it is here, or compose() never finds its letters.
struct Composition {
  std::string_view accent;
  std::string_view base;
  std::string_view composed;
};

// The accents the three layouts have as dead keys, over the letters they combine with.
constexpr std::array compositions{
    Composition{"^", "a", "â"}, Composition{"^", "e", "ê"}, Composition{"^", "i", "î"},
    Composition{"^", "o", "ô"}, Composition{"^", "u", "û"}, Composition{"^", "A", "Â"},
    Composition{"^", "E", "Ê"}, Composition{"^", "I", "Î"}, Composition{"^", "O", "Ô"},
    Composition{"^", "U", "Û"}, Composition{"¨", "a", "ä"}, Composition{"¨", "e", "ë"},
    Composition{"¨", "i", "ï"}, Composition{"¨", "o", "ö"}, Composition{"¨", "u", "ü"},
    Composition{"¨", "y", "ÿ"}, Composition{"¨", "A", "Ä"}, Composition{"¨", "E", "Ë"},
    Composition{"¨", "I", "Ï"}, Composition{"¨", "O", "Ö"}, Composition{"¨", "U", "Ü"},
    Composition{"`", "a", "à"}, Composition{"`", "e", "è"}, Composition{"`", "i", "ì"},
    Composition{"`", "o", "ò"}, Composition{"`", "u", "ù"}, Composition{"`", "A", "À"},
    Composition{"`", "E", "È"}, Composition{"`", "I", "Ì"}, Composition{"`", "O", "Ò"},
    Composition{"`", "U", "Ù"}, Composition{"´", "a", "á"}, Composition{"´", "e", "é"},
    Composition{"´", "i", "í"}, Composition{"´", "o", "ó"}, Composition{"´", "u", "ú"},
    Composition{"´", "y", "ý"}, Composition{"´", "A", "Á"}, Composition{"´", "E", "É"},
    Composition{"´", "I", "Í"}, Composition{"´", "O", "Ó"}, Composition{"´", "U", "Ú"},
    Composition{"´", "Y", "Ý"},
};


}  // namespace

// The position in the string gives the usage, so a placeholder still takes up its place: in the
// French string "." holds index 12, usage 16, and the letters after it stay on their keys.
void LayoutKeymap::addLetters(std::string_view lettersByUsage) {
  for (std::size_t i = 0; i < lettersByUsage.size(); ++i) {
    const char lower = lettersByUsage[i];
    if (lower < 'a' || lower > 'z') continue;
    const char upper = static_cast<char>(lower - 'a' + 'A');
    // Both views point at locals of this pass, which is fine because add() copies them into
    // strings before it returns.
    add(static_cast<std::uint16_t>(4 + i), std::string_view(&lower, 1), std::string_view(&upper, 1));
  }
  // Space is set at both shift levels, so holding shift still types one. compose() also relies on
  // this exact text to give a bare accent.
  add(44, " ", " ");
}

// An empty string leaves that level as it was instead of storing an empty entry, so one key can
// have an ordinary character at one level and a dead accent at the other. A level that is already
// filled is overwritten.
void LayoutKeymap::add(std::uint16_t usage, std::string_view plain, std::string_view shifted) {
  if (!plain.empty()) entries_[{usage, false, false}] = Entry{std::string(plain), false};
  if (!shifted.empty()) entries_[{usage, true, false}] = Entry{std::string(shifted), false};
}

void LayoutKeymap::addDead(std::uint16_t usage, bool shift, std::string_view accent) {
  entries_[{usage, shift, false}] = Entry{std::string(accent), true};
}

void LayoutKeymap::addOption(std::uint16_t usage, bool shift, std::string_view text) {
  entries_[{usage, shift, true}] = Entry{std::string(text), false};
}

LayoutKeymap LayoutKeymap::makeUs() {
  LayoutKeymap map;
  map.addLetters("abcdefghijklmnopqrstuvwxyz");
  constexpr std::string_view digits = "1234567890";
  constexpr std::string_view shiftedDigits = "!@#$%^&*()";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // The digit row starts at usage 30 and ends with "0" at 39; index 2, for instance, puts "3"
    // and "#" on usage 32.
    map.add(static_cast<std::uint16_t>(30 + i), digits.substr(i, 1), shiftedDigits.substr(i, 1));
  }
  map.add(45, "-", "_");
  map.add(46, "=", "+");
  map.add(47, "[", "{");
  map.add(48, "]", "}");
  map.add(49, "\\", "|");
  map.add(51, ";", ":");
  map.add(52, "'", "\"");
  map.add(53, "`", "~");
  map.add(54, ",", "<");
  map.add(55, ".", ">");
  map.add(56, "/", "?");
  return map;
}

LayoutKeymap LayoutKeymap::makeFr() {
  LayoutKeymap map;
  // AZERTY: a and q, z and w swapped; m sits where the US board has ";", and "," where it has m.
  map.addLetters("qbcdefghijkl.noparstuvzxyw");
  // Fills usage 16, which the placeholder left empty, and gives m its own key, since addLetters()
  // could only reach usage 51 with a much longer string.
  map.add(51, "m", "M");
  map.add(16, ",", "?");
  // The digit row types symbols; digits need shift.
  constexpr std::array<std::string_view, 10> row{"&", "é", "\"", "'", "(", "§", "è", "!", "ç", "à"};
  constexpr std::string_view digits = "1234567890";
  for (std::size_t i = 0; i < row.size(); ++i) {
    map.add(static_cast<std::uint16_t>(30 + i), row[i], digits.substr(i, 1));
  }
  map.add(45, ")", "°");
  map.add(46, "-", "_");
  map.add(53, "@", "#");
  map.addDead(47, false, "^");
  map.addDead(47, true, "¨");
  map.add(48, "$", "*");
  map.add(52, "ù", "%");
  // Only the shift level is written here; the plain level of the same key is the dead accent on
  // the next line.
  map.add(49, "", "£");
  map.addDead(49, false, "`");
  map.add(54, ";", ".");
  map.add(55, ":", "/");
  map.add(56, "=", "+");
  map.add(100, "<", ">");
  map.addOption(39, false, "@");
  return map;
}

LayoutKeymap LayoutKeymap::makeDe() {
  LayoutKeymap map;
  // QWERTZ: y and z swapped.
  map.addLetters("abcdefghijklmnopqrstuvwxzy");
  constexpr std::string_view digits = "1234567890";
  constexpr std::array<std::string_view, 10> shifted{"!", "\"", "§", "$", "%", "&", "/", "(", ")", "="};
  for (std::size_t i = 0; i < shifted.size(); ++i) {
    map.add(static_cast<std::uint16_t>(30 + i), digits.substr(i, 1), shifted[i]);
  }
  map.add(45, "ß", "?");
  map.addDead(46, false, "´");
  map.addDead(46, true, "`");
  map.add(47, "ü", "Ü");
  map.add(48, "+", "*");
  map.add(49, "#", "'");
  map.add(51, "ö", "Ö");
  map.add(52, "ä", "Ä");
  map.addDead(53, false, "^");
  map.add(53, "", "°");
  map.add(54, ",", ";");
  map.add(55, ".", ":");
  map.add(56, "-", "_");
  map.add(100, "<", ">");
  // Option entries are added one by one, so a key not listed here types nothing while option is
  // held, even if it has a plain character.
  map.addOption(15, false, "@");
  map.addOption(8, false, "€");
  map.addOption(34, false, "[");
  map.addOption(35, false, "]");
  map.addOption(36, false, "|");
  map.addOption(36, true, "\\");
  map.addOption(37, false, "{");
  map.addOption(38, false, "}");
  return map;
}

// All three tables are built on the first call, whichever layout is asked for. They live as long
// as the program, so the returned reference, and the text views that output() takes from it, stay
// valid.
const LayoutKeymap& LayoutKeymap::forLayout(KeyboardLayout layout) {
  static const LayoutKeymap us = makeUs();
  static const LayoutKeymap fr = makeFr();
  static const LayoutKeymap de = makeDe();
  switch (layout) {
    case KeyboardLayout::us: return us;
    case KeyboardLayout::fr: return fr;
    case KeyboardLayout::de: return de;
  }
  return us;
}

// The lookup is exact, with no fall back from option or shift to the plain level. The returned
// text is a view into this map's entry, so it must not outlive the map.
std::optional<LayoutKeymap::Output> LayoutKeymap::output(std::uint16_t usage, bool shift,
                                                          bool option) const {
  const auto found = entries_.find({usage, shift, option});
  if (found == entries_.end()) return std::nullopt;
  return Output{found->second.text, found->second.dead};
}

// A listed pair gives one letter, as "´" and "y" give "ý". The pairs come first, then the space;
// anything else keeps both parts, so "^" and "x" give "^x" and no typed character is lost.
std::string LayoutKeymap::compose(std::string_view accent, std::string_view next) {
  for (const Composition& c : compositions) {
    if (c.accent == accent && c.base == next) return std::string(c.composed);
  }
  if (next == " ") return std::string(accent);
  std::string text(accent);
  text += next;
  return text;
}

}  // namespace phonesim
