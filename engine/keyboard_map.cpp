#include "keyboard_map.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "text_format.h"

namespace tessaray_engine::keyboard_map {

using device_services::KeyUsage;
using device_services::UsKey;

namespace {

constexpr std::array<CompatEntry, 197> compatTable{{
    // Letters that have no decomposition.
    {U'ß', "s"}, {U'ẞ', "S"}, {U'ø', "o"}, {U'Ø', "O"}, {U'đ', "d"}, {U'Đ', "D"}, {U'ł', "l"},
    {U'Ł', "L"}, {U'ı', "i"}, {U'İ', "I"}, {U'œ', "o"}, {U'Œ', "O"}, {U'æ', "a"}, {U'Æ', "A"},
    {U'þ', "t"}, {U'Þ', "T"}, {U'ð', "d"}, {U'Ð', "D"}, {U'ŋ', "n"}, {U'Ŋ', "N"},
    // Currency and signs.
    {U'€', "e"}, {U'£', "l"}, {U'¥', "y"}, {U'¢', "c"}, {U'₽', "r"}, {U'₩', "w"}, {U'₹', "r"},
    {U'°', "o"}, {U'§', "s"}, {U'\u00A9', "c"}, {U'®', "r"}, {U'™', "t"}, {U'µ', "u"}, {U'×', "x"},
    {U'÷', "/"}, {U'±', "+"}, {U'№', "n"}, {U'†', "+"}, {U'‡', "+"}, {U'‰', "%"}, {U'∞', "8"},
    {U'≈', "="}, {U'≠', "="}, {U'≤', "<"}, {U'≥', ">"}, {U'←', "<"}, {U'→', ">"}, {U'↑', "^"},
    {U'↓', "v"},
    // Quotes.
    {U'«', "\""}, {U'»', "\""}, {U'“', "\""}, {U'”', "\""}, {U'„', "\""}, {U'‟', "\""}, {U'″', "\""},
    {U'¨', "\""}, {U'‹', "'"}, {U'›', "'"}, {U'‘', "'"}, {U'’', "'"}, {U'‚', "'"}, {U'′', "'"},
    {U'´', "'"},
    // Dashes and other punctuation.
    {U'–', "-"}, {U'—', "-"}, {U'−', "-"}, {U'\u2011', "-"}, {U'¯', "-"}, {U'…', "."}, {U'·', "."},
    {U'•', "*"}, {U'¡', "!"}, {U'¿', "?"}, {U'‽', "?"}, {U'¸', ","}, {U'ˆ', "^"}, {U'˜', "~"},
    // Spaces.
    {U'\u00A0', " "}, {U'\u202F', " "}, {U'\u2009', " "}, {U'\u2007', " "},
    // Greek.
    {U'α', "a"}, {U'β', "b"}, {U'γ', "g"}, {U'δ', "d"}, {U'ε', "e"}, {U'ζ', "z"}, {U'η', "i"},
    {U'θ', "t"}, {U'ι', "i"}, {U'κ', "k"}, {U'λ', "l"}, {U'μ', "m"}, {U'ν', "n"}, {U'ξ', "x"},
    {U'ο', "o"}, {U'π', "p"}, {U'ρ', "r"}, {U'σ', "s"}, {U'ς', "s"}, {U'τ', "t"}, {U'υ', "y"},
    {U'φ', "f"}, {U'χ', "h"}, {U'ψ', "p"}, {U'ω', "o"},
    {U'Α', "A"}, {U'Β', "B"}, {U'Γ', "G"}, {U'Δ', "D"}, {U'Ε', "E"}, {U'Ζ', "Z"}, {U'Η', "I"},
    {U'Θ', "T"}, {U'Ι', "I"}, {U'Κ', "K"}, {U'Λ', "L"}, {U'Μ', "M"}, {U'Ν', "N"}, {U'Ξ', "X"},
    {U'Ο', "O"}, {U'Π', "P"}, {U'Ρ', "R"}, {U'Σ', "S"}, {U'Τ', "T"}, {U'Υ', "Y"}, {U'Φ', "F"},
    {U'Χ', "H"}, {U'Ψ', "P"}, {U'Ω', "O"},
    // Cyrillic.
    {U'а', "a"}, {U'б', "b"}, {U'в', "v"}, {U'г', "g"}, {U'д', "d"}, {U'е', "e"}, {U'ё', "e"},
    {U'ж', "z"}, {U'з', "z"}, {U'и', "i"}, {U'й', "i"}, {U'к', "k"}, {U'л', "l"}, {U'м', "m"},
    {U'н', "n"}, {U'о', "o"}, {U'п', "p"}, {U'р', "r"}, {U'с', "s"}, {U'т', "t"}, {U'у', "u"},
    {U'ф', "f"}, {U'х', "h"}, {U'ц', "c"}, {U'ч', "c"}, {U'ш', "s"}, {U'щ', "s"}, {U'ъ', ""},
    {U'ы', "y"}, {U'ь', ""}, {U'э', "e"}, {U'ю', "u"}, {U'я', "a"},
    {U'А', "A"}, {U'Б', "B"}, {U'В', "V"}, {U'Г', "G"}, {U'Д', "D"}, {U'Е', "E"}, {U'Ё', "E"},
    {U'Ж', "Z"}, {U'З', "Z"}, {U'И', "I"}, {U'Й', "I"}, {U'К', "K"}, {U'Л', "L"}, {U'М', "M"},
    {U'Н', "N"}, {U'О', "O"}, {U'П', "P"}, {U'Р', "R"}, {U'С', "S"}, {U'Т', "T"}, {U'У', "U"},
    {U'Ф', "F"}, {U'Х', "H"}, {U'Ц', "C"}, {U'Ч', "C"}, {U'Ш', "S"}, {U'Щ', "S"}, {U'Ъ', ""},
    {U'Ы', "Y"}, {U'Ь', ""}, {U'Э', "E"}, {U'Ю', "U"}, {U'Я', "A"},
}};

constexpr std::array<ButtonUsage, 6> buttonTable{{
    {"home", 12, 64},
    {"lock", 12, 48},
    {"volume-up", 12, 233},
    {"volume-down", 12, 234},
    {"mute", 12, 226},
    {"siri", 12, 207},
}};

// Callers must test the optional, not the text: the Cyrillic soft sign answers with an empty
// string, an unlisted glyph with nullopt.
std::optional<std::string_view> compat(UChar32 glyph) {
  for (const CompatEntry& entry : compatTable) {
    if (static_cast<UChar32>(entry.glyph) == glyph) return entry.ascii;
  }
  return std::nullopt;
}

// The first character of UTF-8 text; bad bytes are U+FFFD.
UChar32 firstCharacter(std::string_view text) {
  if (text.empty()) return 0;
  std::int32_t offset = 0;
  UChar32 character = 0;
  // U8_NEXT reports an ill-formed sequence as a negative value, which becomes U+FFFD below.
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, static_cast<std::int32_t>(text.size()),
          character);
  return character < 0 ? 0xFFFD : character;
}

bool isAscii(UChar32 character) { return character >= 0 && character < 0x80; }

// The one-letter word after "LETTER " or "DIGIT " in the character's Unicode name ("LATIN SMALL
// LETTER A WITH HOOK" gives a), lower-cased for a small letter; empty when there is none.
std::string nameLetter(UChar32 character) {
  char buffer[128];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length = u_charName(character, U_UNICODE_CHAR_NAME, buffer, sizeof buffer, &status);
  // A name that fills the buffer exactly is only a warning in ICU, not a failure, so the length is
  // tested as well.
  if (U_FAILURE(status) || length <= 0 || length >= static_cast<std::int32_t>(sizeof buffer)) return {};
  const std::string_view name(buffer, static_cast<std::size_t>(length));
  for (const std::string_view tag : {std::string_view("LETTER "), std::string_view("DIGIT ")}) {
    const std::size_t found = name.find(tag);
    if (found == std::string_view::npos) continue;
    const std::string_view rest = name.substr(found + tag.size());
    const std::string_view word = rest.substr(0, rest.find(' '));
    // Longer words such as ALPHA or ONE name no ASCII character, so they are passed over.
    if (word.size() != 1 || !isAscii(static_cast<unsigned char>(word[0]))) continue;
    const char letter = word[0];
    const bool small = name.find("SMALL") != std::string_view::npos;
    return std::string(1, small && letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter);
  }
  return {};
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Compares the whole text, not just its first character.
std::optional<KeyUsage> lookUp(std::string_view glyph, std::span<const UsKey> table) {
  for (const UsKey& entry : table) {
    if (entry.glyph == glyph) return entry.key;
  }
  return std::nullopt;
}

}  // namespace

const std::span<const CompatEntry> COMPAT{compatTable};
const std::span<const ButtonUsage> BUTTONS{buttonTable};

// Reduces the first character of the text to at most one ASCII character; the rest of the text is
// ignored. The table is asked before decomposition, so its choice wins: the trade mark sign gives
// t, where decomposing it to TM would give T. Empty means that nothing typable was found, as for a
// lone combining accent or bad bytes.
std::string fold_glyph(std::string_view text) {
  if (text.empty()) return {};
  const UChar32 glyph = firstCharacter(text);
  if (auto folded = compat(glyph)) return std::string(*folded);

  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted.
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) return {};
  const icu::UnicodeString decomposed = nfkd->normalize(icu::UnicodeString(glyph), status);
  if (U_FAILURE(status)) return {};
  std::vector<UChar32> rest;
  // Steps by code point, so a surrogate pair is never split.
  for (std::int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    const UChar32 character = decomposed.char32At(i);
    // Drops accents, which have a nonzero combining class: é decomposes to e and an acute accent,
    // and e is left.
    if (u_getCombiningClass(character) == 0) rest.push_back(character);
  }
  if (rest.empty()) return {};
  // An accented letter may lose its accent and only then match the table: Greek ά leaves α, which
  // gives a.
  if (rest.size() == 1) {
    if (auto folded = compat(rest.front())) return std::string(*folded);
  }

  std::string joined;
  for (const UChar32 character : rest) {
    if (auto folded = compat(character)) {
      joined += *folded;
    } else if (isAscii(character)) {
      joined.push_back(static_cast<char>(character));
    } else {
      joined += nameLetter(character);
    }
  }
  // Every piece is ASCII, so a byte is a character here.
  if (joined.size() > 1) {
    const auto typable = std::find_if(joined.begin(), joined.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '\t' ||
             c == '\n';
    });
    return std::string(1, typable != joined.end() ? *typable : joined.front());
  }
  return joined;
}

// Tries the glyph itself first, so that one with its own table entry is not folded away, then the
// folded text, then its lower and upper case.
std::optional<KeyUsage> glyph_to_hid(std::string_view glyph, std::span<const UsKey> table) {
  if (glyph.empty()) return std::nullopt;
  if (auto direct = lookUp(glyph, table)) return direct;
  const std::string folded = fold_glyph(glyph);
  if (folded.empty()) return std::nullopt;
  if (auto key = lookUp(folded, table)) return key;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(folded);
  if (auto key = lookUp(utf8(icu::UnicodeString(text).toLower(icu::Locale::getRoot())), table)) return key;
  return lookUp(utf8(icu::UnicodeString(text).toUpper(icu::Locale::getRoot())), table);
}

// The name must match exactly, case included.
std::optional<ButtonUsage> findButton(std::string_view name) {
  for (const ButtonUsage& button : buttonTable) {
    if (button.name == name) return button;
  }
  return std::nullopt;
}

// Answers nullopt when there is neither a usage nor a character, or when no key can be found for
// the character.
std::optional<KeyChord> keyChord(std::uint16_t usage, std::string_view character, int mods) {
  using namespace device_services;
  // An explicit usage wins over the character, and all four modifier bits are honoured, each as
  // its left-hand key.
  if (usage != 0) {
    KeyChord chord{usage, {}};
    if (mods & MOD_SHIFT) chord.modifiers.push_back(leftShiftUsage);
    if (mods & MOD_CTRL) chord.modifiers.push_back(leftControlUsage);
    if (mods & MOD_ALT) chord.modifiers.push_back(leftOptionUsage);
    if (mods & MOD_GUI) chord.modifiers.push_back(leftCommandUsage);
    return chord;
  }
  if (character.empty()) return std::nullopt;

  const std::span<const UsKey> table = usKeyboardTable();
  std::optional<KeyUsage> key = glyph_to_hid(character, table);
  // glyph_to_hid changes the case of the folded text only, and gives up before that when folding
  // leaves nothing, as for the Cyrillic hard sign.
  if (!key) {
    // The character itself was looked up above; its case forms may still be on the table.
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(character);
    key = lookUp(utf8(icu::UnicodeString(text).toLower(icu::Locale::getRoot())), table);
    if (!key) key = lookUp(utf8(icu::UnicodeString(text).toUpper(icu::Locale::getRoot())), table);
  }
  if (!key) return std::nullopt;

  const std::string folded = fold_glyph(character);
  const UChar32 shown = firstCharacter(folded.empty() ? character : std::string_view(folded));
  KeyChord chord{key->usage, {}};
  // Shift follows from the character here; the shift and alt bits of mods are not read. The
  // upper-case test is needed because a capital may have been found through its lower-case form,
  // whose entry need not ask for shift.
  if (key->needsShift || u_hasBinaryProperty(shown, UCHAR_UPPERCASE)) chord.modifiers.push_back(leftShiftUsage);
  if (mods & MOD_CTRL) chord.modifiers.push_back(leftControlUsage);
  if (mods & MOD_GUI) chord.modifiers.push_back(leftCommandUsage);
  return chord;
}

// Usage 4 gives u:4 whatever the character is, so a release that carries the usage finds its press
// even if the character differs.
std::string TypingMap::token(std::uint16_t usage, std::string_view character) {
  if (usage != 0) return "u:" + integerText(usage);
  if (!character.empty()) return std::string(character);
  return "u:0";
}

void TypingMap::press(const std::string& token, KeyChord chord) {
  // Pressing a token already down replaces its chord and makes it the newest, so one release is
  // enough to lift it.
  tokens_.insert_or_assign(token, Pressed{std::move(chord), ++presses_});
  collect();
}

void TypingMap::release(const std::string& token) {
  const auto found = tokens_.find(token);
  // A release without a matching press changes nothing.
  if (found != tokens_.end()) tokens_.erase(found);
  collect();
}

// The press counter is left running, so later presses still get growing order numbers.
void TypingMap::clear() {
  tokens_.clear();
  held_.clear();
}

// Holds the usage of each pressed token but only the newest one's modifiers, so that an older
// key's shift does not alter the newer key. With 4 plus shift down, pressing a plain 5 leaves 4
// and 5 held; releasing 5 brings the shift back with 4. Rebuilding from scratch also keeps a usage
// held while another token still needs it.
void TypingMap::collect() {
  held_.clear();
  const Pressed* newest = nullptr;
  for (const auto& [token, pressed] : tokens_) {
    held_.insert(pressed.chord.usage);
    if (!newest || pressed.order > newest->order) newest = &pressed;
  }
  if (newest) held_.insert(newest->chord.modifiers.begin(), newest->chord.modifiers.end());
}

}  // namespace tessaray_engine::keyboard_map
