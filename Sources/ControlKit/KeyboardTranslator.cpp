/*
 * Turns a character into the key presses that type it on the phone's keyboard layout, as HID
 * usages with modifier bits. Text goes through chords, which settles the layout from the settings,
 * the preferred languages or the desktop's input source, then tries that layout's ASCII keys, its
 * other printed characters, its dead accents and last a look-alike. An empty result means that no
 * key press stands for the character. The reverse lookup, from key to character, reads the same
 * tables. Those are built once, on first use, and stay constant; the state that changes is the
 * log's sink and its written flag.
 */
#include "ControlKit/KeyboardTranslator.h"

#include "ControlKit/TessaraySettings.h"
#include "Platform/Desktop/InputSource.h"
#include "Platform/Desktop/Pasteboard.h"
#include "Platform/Desktop/PreferredLanguages.h"
#include "Platform/Desktop/SystemLog.h"
#include "Platform/Text/GraphemeClusters.h"
#include "Platform/Text/TextTransforms.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Support/Environment.h"
#include "Support/TextTrim.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

namespace tessaray {

namespace {

bool isASCII(std::string_view text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // pass as below 0x80. Empty text counts as ASCII, so callers that need a character test for
    // that themselves.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Independent of the locale, and bytes of multi-byte UTF-8 characters pass through unchanged, so
// both are usable on any string byte by byte.
char upperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [text](std::string_view needle) {
        return text.find(needle) != std::string_view::npos;
    });
}

// Pairs the n-th character with the n-th usage. The characters must be single bytes and the usages
// at least as many, since the iterator is not checked against the end. emplace keeps the first
// entry, so a character added twice stays on its first key.
void addRow(KeyboardTranslator::Table& table, std::string_view characters, std::initializer_list<std::uint16_t> usages,
            bool shift, bool option = false) {
    auto usage = usages.begin();
    for (const char c : characters) table.emplace(std::string(1, c), KeyboardTranslator::Key{*usage++, shift, option});
}

// Relies on HID numbering the letters in alphabetical order: with first 'a' and firstUsage 4, 'c'
// becomes 4 + 2 = 6.
void addRange(KeyboardTranslator::Table& table, char first, char last, std::uint16_t firstUsage, bool shift) {
    for (char c = first; c <= last; ++c) {
        table.emplace(std::string(1, c), KeyboardTranslator::Key{static_cast<std::uint16_t>(firstUsage + (c - first)), shift});
    }
}

void addWhitespace(KeyboardTranslator::Table& table) {
    // Space is 44 and Tab 43; line feed and carriage return both press Return, 40.
    addRow(table, " \t\n\r", {44, 43, 40, 40}, false);
}

// Both cases of a letter row: lower case plain, upper case with shift.
void addLetters(KeyboardTranslator::Table& table, std::string_view lowerCase, std::initializer_list<std::uint16_t> usages) {
    std::string upperCase(lowerCase);
    std::transform(upperCase.begin(), upperCase.end(), upperCase.begin(), upperASCII);
    addRow(table, lowerCase, usages, false);
    addRow(table, upperCase, usages, true);
}

// One scalar to one ASCII character, never to several, because a replacement has to fit a single
// chord.
struct Replacement {
    char32_t scalar;
    char ascii;
};

// Typographic quotes, dashes and spaces: typing the ASCII character reads the same.
constexpr Replacement sameReading[] = {
    {0x00AB, '"'},  {0x00BB, '"'},  {0x201C, '"'}, {0x201D, '"'}, {0x201E, '"'}, {0x2018, '\''},
    {0x2019, '\''}, {0x201A, '\''}, {0x2013, '-'}, {0x2014, '-'}, {0x2212, '-'}, {0x00A0, ' '},
    {0x202F, ' '},
};

// What a dead accent and the letter after it compose to, as the phone's keyboard has it; the
// n-th composed letter belongs to the n-th base letter.
struct Composition {
    // Must be spelled exactly as in deadKeys, where chords looks it up.
    std::string_view accent;
    std::string_view bases;
    std::string_view composed;
};
// Covers more accents than one layout has: the acute is a dead key in the German table alone, the
// diaeresis in the French one alone. chords checks that the layout has the accent before using a
// pair.
constexpr Composition compositions[] = {
    {"^", "aeiouAEIOU", "\u00E2\u00EA\u00EE\u00F4\u00FB\u00C2\u00CA\u00CE\u00D4\u00DB"},
    {"\u00A8", "aeiouyAEIOU", "\u00E4\u00EB\u00EF\u00F6\u00FC\u00FF\u00C4\u00CB\u00CF\u00D6\u00DC"},
    {"`", "aeiouAEIOU", "\u00E0\u00E8\u00EC\u00F2\u00F9\u00C0\u00C8\u00CC\u00D2\u00D9"},
    {"\u00B4", "aeiouyAEIOUY", "\u00E1\u00E9\u00ED\u00F3\u00FA\u00FD\u00C1\u00C9\u00CD\u00D3\u00DA\u00DD"},
};

// The accent and base letter that compose `character`, when some accent does.
std::optional<std::pair<std::string_view, char>> decomposition(std::string_view character) {
    for (const Composition& composition : compositions) {
        std::string_view composed = composition.composed;
        for (const char base : composition.bases) {
            // The bases are single bytes but the composed letters take several, so the composed
            // string is consumed one grapheme at a time in step with the bases. For "ê" the second
            // step under "^" matches and gives base 'e'.
            const std::string letter = GraphemeClusters::first(composed);
            if (letter == character) return std::pair{composition.accent, base};
            composed.remove_prefix(letter.size());
        }
    }
    return std::nullopt;
}

std::string sameReadingFold(std::string_view character) {
    const auto scalar = UnicodeScalars::first(character);
    // The character must be this one scalar and nothing more. A curly quote U+201C takes 3 bytes
    // and matches at size 3; with a combining mark behind it the sizes differ, and the mark is not
    // silently lost.
    if (!scalar || UnicodeScalars::utf8(*scalar).size() != character.size()) return {};
    for (const auto& [each, ascii] : sameReading)
        if (each == *scalar) return std::string(1, ascii);
    return {};
}

// Only adds bits. The base must already be free of the desktop's shift and option, or they would
// stay in the chord and select another character on the same key.
std::uint8_t modifiersOf(const KeyboardTranslator::Key& key, std::uint8_t base) {
    return static_cast<std::uint8_t>(base | (key.shift ? KeyboardTranslator::shiftBit : 0) |
                                     (key.option ? KeyboardTranslator::optionBit : 0));
}

// The layout line goes out once per process, from whichever thread resolves a layout first.
struct LayoutLog {
    // Guards sink alone; written is atomic and is read and set without it.
    std::mutex lock;
    KeyboardTranslator::LogSink sink;
    std::atomic<bool> written{false};
};

LayoutLog& layoutLog() {
    // A function-local static, so its construction is thread-safe and happens at the first use.
    static LayoutLog log;
    return log;
}

}  // namespace

std::string_view KeyboardTranslator::rawValue(PhoneLayout layout) {
    switch (layout) {
    case PhoneLayout::physical: return "physical";
    case PhoneLayout::us: return "us";
    case PhoneLayout::fr: return "fr";
    case PhoneLayout::de: return "de";
    }
    return "physical";
}

const KeyboardTranslator::Table& KeyboardTranslator::asciiToHID_US() {
    static const Table table = [] {
        Table t;
        addRange(t, 'a', 'z', 4, false);
        addRange(t, 'A', 'Z', 4, true);
        // Digits and the signs above them share usages and differ in shift alone: "1" is 30 plain,
        // "!" is 30 with shift.
        addRow(t, "1234567890", {30, 31, 32, 33, 34, 35, 36, 37, 38, 39}, false);
        addRow(t, "!@#$%^&*()", {30, 31, 32, 33, 34, 35, 36, 37, 38, 39}, true);
        addWhitespace(t);
        addRow(t, "-=[]\\;'`,./", {45, 46, 47, 48, 49, 51, 52, 53, 54, 55, 56}, false);
        addRow(t, "_+{}|:\"~<>?", {45, 46, 47, 48, 49, 51, 52, 53, 54, 55, 56}, true);
        return t;
    }();
    return table;
}

// A usage names a key's position, numbered by what the US layout has there. French "a" sits where
// US "q" is and therefore gets 20, and "m" sits at the US semicolon, 51. Characters such as "^"
// and "`" are absent here because their keys are dead; they are in deadKeys.
const KeyboardTranslator::Table& KeyboardTranslator::asciiToHID_FR() {
    static const Table table = [] {
        Table t;
        addLetters(t, "azertyuiop", {20, 26, 8, 21, 23, 28, 24, 12, 18, 19});
        addLetters(t, "qsdfghjklm", {4, 22, 7, 9, 10, 11, 13, 14, 15, 51});
        addLetters(t, "wxcvbn", {29, 27, 6, 25, 5, 17});
        addWhitespace(t);
        addRow(t, ",;:", {16, 54, 55}, false);
        addRow(t, "?./", {16, 54, 55}, true);
        // On the French layout "!" is the unshifted key of "8"; the key of "1" types "&".
        addRow(t, "!", {37}, false);
        // Digits need shift on this layout. What several of the same keys type without it is not
        // ASCII ("é" on the key of "2", "à" on that of "0") and is kept in layoutKeys.
        addRow(t, "1234567890", {30, 31, 32, 33, 34, 35, 36, 37, 38, 39}, true);
        // The signs of the digit row and beside the letters, where the phone's French keys have them.
        addRow(t, "&\"'()-$@=<", {30, 32, 33, 34, 45, 46, 48, 53, 56, 100}, false);
        addRow(t, "_*%#+>", {46, 48, 52, 53, 56, 100}, true);
        return t;
    }();
    return table;
}

const KeyboardTranslator::Table& KeyboardTranslator::asciiToHID_DE() {
    static const Table table = [] {
        Table t;
        addLetters(t, "abcdefghijklmnopqrstuvwx",
                   {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27});
        // Y and Z trade places against the US layout, where they are 28 and 29.
        addLetters(t, "yz", {29, 28});
        addWhitespace(t);
        // On the German layout "-" and "_" share the key right of "."; the key right of "0"
        // types "ß" and "?".
        addRow(t, "-,.", {56, 54, 55}, false);
        addRow(t, "_;:", {56, 54, 55}, true);
        addRow(t, "1234567890+#<", {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 48, 49, 100}, false);
        // Usage 32 is skipped on purpose: shift and "3" type "§", which is not ASCII and stands in
        // layoutKeys.
        addRow(t, "!\"$%&/()=?*'>", {30, 31, 33, 34, 35, 36, 37, 38, 39, 45, 48, 49, 100}, true);
        // What the phone's German keys type with option (a PC's AltGr).
        addRow(t, "@[]|{}", {15, 34, 35, 36, 37, 38}, false, true);
        // Needs shift and option together. The key with usage 36 thus carries four characters: "7"
        // plain, "/" with shift, "|" with option and "\" with both.
        addRow(t, "\\", {36}, true, true);
        return t;
    }();
    return table;
}

namespace {

// The French or German table of a layout; an empty one for the others.
const KeyboardTranslator::Table& frenchOrGerman(KeyboardTranslator::PhoneLayout layout,
                                                const KeyboardTranslator::Table& french,
                                                const KeyboardTranslator::Table& german) {
    // Static because a reference to it is returned.
    static const KeyboardTranslator::Table none;
    if (layout == KeyboardTranslator::PhoneLayout::fr) return french;
    if (layout == KeyboardTranslator::PhoneLayout::de) return german;
    return none;
}

}  // namespace

// The non-ASCII characters that have a key of their own. The flags after the usage are shift, then
// option: the euro sign {8, false, true} is option and E. Capitals are listed where the layout
// types them directly, so "Ü" is German 47 with shift, while French has no entry for "É".
const KeyboardTranslator::Table& KeyboardTranslator::layoutKeys(PhoneLayout layout) {
    static const Table french = {
        {"\u00E9", {31}}, {"\u00E8", {36}}, {"\u00E7", {38}}, {"\u00E0", {39}}, {"\u00F9", {52}},
        {"\u00A7", {35}}, {"\u00B0", {45, true}}, {"\u00A3", {49, true}},
    };
    static const Table german = {
        {"\u00DF", {45}},       {"\u00FC", {47}}, {"\u00DC", {47, true}}, {"\u00F6", {51}},
        {"\u00D6", {51, true}}, {"\u00E4", {52}}, {"\u00C4", {52, true}}, {"\u00A7", {32, true}},
        {"\u00B0", {53, true}}, {"\u20AC", {8, false, true}},
    };
    return frenchOrGerman(layout, french, german);
}

// Keys that type nothing until the next key. French has "^" and "¨" on key 47, without and with
// shift; a US layout gets the empty table and so never yields an accent sequence.
const KeyboardTranslator::Table& KeyboardTranslator::deadKeys(PhoneLayout layout) {
    static const Table french = {{"^", {47}}, {"\u00A8", {47, true}}, {"`", {49}}};
    static const Table german = {{"\u00B4", {46}}, {"`", {46, true}}, {"^", {53}}};
    return frenchOrGerman(layout, french, german);
}

namespace {

const KeyboardTranslator::Table* asciiTable(KeyboardTranslator::PhoneLayout layout) {
    switch (layout) {
    // Null tells callers that keys are not to be chosen by character; it is not an error.
    case KeyboardTranslator::PhoneLayout::physical: return nullptr;
    case KeyboardTranslator::PhoneLayout::us: return &KeyboardTranslator::asciiToHID_US();
    case KeyboardTranslator::PhoneLayout::fr: return &KeyboardTranslator::asciiToHID_FR();
    case KeyboardTranslator::PhoneLayout::de: return &KeyboardTranslator::asciiToHID_DE();
    }
    return nullptr;
}

}  // namespace

// The reverse of chords: which character a key with exactly these modifiers types. The flag in the
// result says whether it is a dead accent, so French 47 with shift gives "¨" and true. Usage 40 is
// stored under both line feed and carriage return, and either may come back.
std::optional<KeyboardTranslator::Output> KeyboardTranslator::output(PhoneLayout layout, Key key) {
    const Table* ascii = asciiTable(layout);
    if (!ascii) return std::nullopt;
    for (const Table* table : {ascii, &layoutKeys(layout)}) {
        for (const auto& [character, each] : *table)
            if (each == key) return Output{character, false};
    }
    // Dead keys are kept in their own table, so a match here is what sets the flag.
    for (const auto& [accent, each] : deadKeys(layout))
        if (each == key) return Output{accent, true};
    return std::nullopt;
}

// Look-alikes for characters without a key, one ASCII character each: "œ" gives "o" and "þ" gives
// "t". The keys are single precomposed scalars in UTF-8, and fold looks here both before and after
// its text transforms.
const std::unordered_map<std::string, std::string>& KeyboardTranslator::compat() {
    static const std::unordered_map<std::string, std::string> table = [] {
        std::unordered_map<std::string, std::string> t;
        const auto add = [&t](char32_t scalar, char ascii) { t.emplace(UnicodeScalars::utf8(scalar), std::string(1, ascii)); };
        constexpr Replacement latin[] = {
            {0x00DF, 's'}, {0x1E9E, 'S'}, {0x00F8, 'o'}, {0x00D8, 'O'}, {0x0111, 'd'}, {0x0110, 'D'},
            {0x0142, 'l'}, {0x0141, 'L'}, {0x0131, 'i'}, {0x0130, 'I'}, {0x0153, 'o'}, {0x0152, 'O'},
            {0x00E6, 'a'}, {0x00C6, 'A'}, {0x00FE, 't'}, {0x00DE, 'T'}, {0x00F0, 'd'}, {0x00D0, 'D'},
        };
        // Look-alikes that read differently (an ellipsis is not a full stop).
        constexpr Replacement punctuation[] = {
            {0x2026, '.'}, {0x00B7, '.'}, {0x00A1, '!'}, {0x00BF, '?'},
        };
        // Small letters; each capital maps to the upper case of its small letter's replacement.
        constexpr Replacement cyrillic[] = {
            {0x0430, 'a'}, {0x0431, 'b'}, {0x0432, 'v'}, {0x0433, 'g'}, {0x0434, 'd'}, {0x0435, 'e'}, {0x0451, 'e'},
            {0x0436, 'z'}, {0x0437, 'z'}, {0x0438, 'i'}, {0x0439, 'i'}, {0x043A, 'k'}, {0x043B, 'l'}, {0x043C, 'm'},
            {0x043D, 'n'}, {0x043E, 'o'}, {0x043F, 'p'}, {0x0440, 'r'}, {0x0441, 's'}, {0x0442, 't'}, {0x0443, 'u'},
            {0x0444, 'f'}, {0x0445, 'h'}, {0x0446, 'c'}, {0x0447, 'c'}, {0x0448, 's'}, {0x0449, 's'}, {0x044B, 'y'},
            {0x044D, 'e'}, {0x044E, 'u'}, {0x044F, 'a'},
        };
        constexpr Replacement greek[] = {
            {0x03B1, 'a'}, {0x03B2, 'b'}, {0x03B3, 'g'}, {0x03B4, 'd'}, {0x03B5, 'e'}, {0x03B6, 'z'}, {0x03B7, 'i'},
            {0x03B8, 't'}, {0x03B9, 'i'}, {0x03BA, 'k'}, {0x03BB, 'l'}, {0x03BC, 'm'}, {0x03BD, 'n'}, {0x03BE, 'x'},
            {0x03BF, 'o'}, {0x03C0, 'p'}, {0x03C1, 'r'}, {0x03C3, 's'}, {0x03C2, 's'}, {0x03C4, 't'}, {0x03C5, 'y'},
            {0x03C6, 'f'}, {0x03C7, 'h'}, {0x03C8, 'p'}, {0x03C9, 'o'},
        };
        for (const auto& [scalar, ascii] : latin) add(scalar, ascii);
        for (const auto& [scalar, ascii] : sameReading) add(scalar, ascii);
        for (const auto& [scalar, ascii] : punctuation) add(scalar, ascii);
        // Capitals are derived, not listed: U+0436 gives 'z', so U+0416, 0x20 lower, gives 'Z'.
        for (const auto& [scalar, ascii] : cyrillic) {
            add(scalar, ascii);
            // ё U+0451 has its capital Ё at U+0401; the others sit 0x20 below.
            add(scalar == 0x0451 ? 0x0401 : scalar - 0x20, upperASCII(ascii));
        }
        // The same offset of 0x20 holds for the Greek letters: alpha U+03B1 has its capital at
        // U+0391.
        for (const auto& [scalar, ascii] : greek) {
            add(scalar, ascii);
            // The final sigma has no capital of its own.
            if (scalar != 0x03C2) add(scalar - 0x20, upperASCII(ascii));
        }
        return t;
    }();
    return table;
}

// Evaluated anew at each call, so a changed setting or language takes effect with the next
// character. A result of physical is not final for typing: phoneKeyboardLayout still tries to
// match the desktop's layout.
KeyboardTranslator::PhoneLayout KeyboardTranslator::phoneLayout() {
    PhoneLayout layout = PhoneLayout::physical;
    switch (TessaraySettings::keyboardMode()) {
    case TessaraySettings::KeyboardMode::automatic: layout = resolveAuto(); break;
    case TessaraySettings::KeyboardMode::fr: layout = PhoneLayout::fr; break;
    case TessaraySettings::KeyboardMode::us: layout = PhoneLayout::us; break;
    case TessaraySettings::KeyboardMode::de: layout = PhoneLayout::de; break;
    case TessaraySettings::KeyboardMode::physical: layout = PhoneLayout::physical; break;
    }
    logAutoIfNeeded(layout);
    return layout;
}

namespace {

// The chord of an ASCII character on an ASCII table: the character, else its lower case, else its
// upper case; an upper-case letter takes shift.
std::optional<KeyboardTranslator::Chord> asciiChord(const std::string& character, KeyboardTranslator::PhoneLayout layout,
                                                    const KeyboardTranslator::Table& table, std::uint8_t hostMods) {
    if (character.empty() || !isASCII(character)) return std::nullopt;
    // Comes before the table lookup, so typing uses usage 39 with option although the table also
    // lists "@" at 53, where output finds it. The desktop's shift is taken out, as it would change
    // what the key types.
    if (layout == KeyboardTranslator::PhoneLayout::fr && character == "@") {
        const auto mods = (hostMods & ~KeyboardTranslator::shiftBit) | KeyboardTranslator::optionBit;
        return KeyboardTranslator::Chord{39, "@", static_cast<std::uint8_t>(mods)};
    }
    // The desktop's shift and option never pass through: the table decides them.
    const auto base =
        static_cast<std::uint8_t>(hostMods & (KeyboardTranslator::controlBit | KeyboardTranslator::commandBit));
    // The tables built here hold both cases of their letters, so the exact lookup normally finds
    // them; the other two serve a table that has one case alone.
    auto entry = table.find(character);
    if (entry == table.end()) entry = table.find(asciiLowercased(character));
    if (entry == table.end()) {
        std::string upper(character);
        std::transform(upper.begin(), upper.end(), upper.begin(), upperASCII);
        entry = table.find(upper);
    }
    if (entry == table.end()) return std::nullopt;
    const bool upperCaseLetter = character.size() == 1 && character[0] >= 'A' && character[0] <= 'Z';
    KeyboardTranslator::Key key = entry->second;
    // A capital found through its lower-case entry would otherwise be typed small.
    key.shift = key.shift || upperCaseLetter;
    // The chord carries the character asked for, not the entry it was found under.
    return KeyboardTranslator::Chord{key.usage, character, modifiersOf(key, base)};
}

}  // namespace

std::optional<KeyboardTranslator::Chord> KeyboardTranslator::resolve(std::string_view text, std::uint8_t hostMods) {
    auto sequence = chords(text, hostMods, false);
    // Without dead keys chords yields one chord or none, so this test is for the empty case. On a
    // French layout "â" has no single key and gives nothing here, while resolveSequence returns
    // "^" and then "a".
    if (sequence.size() != 1) return std::nullopt;
    return std::move(sequence.front());
}

std::vector<KeyboardTranslator::Chord> KeyboardTranslator::resolveSequence(std::string_view text, std::uint8_t hostMods) {
    return chords(text, hostMods, true);
}

// Translates the first grapheme of the text and ignores the rest. The order of the attempts is the
// rule: a direct key wins over a dead accent, and both win over a replacement, so a character is
// altered only when the layout cannot type it.
std::vector<KeyboardTranslator::Chord> KeyboardTranslator::chords(std::string_view text, std::uint8_t hostMods,
                                                                  bool withDeadKeys) {
    if (text.empty()) return {};
    // Matching the desktop's keys, the phone is set to the desktop's layout where it has one like
    // it, and its keys type a character as they do under that layout.
    const PhoneLayout layout = phoneKeyboardLayout();
    const Table* table = asciiTable(layout);
    // The physical layout has no table, and without one no character can be placed on a key.
    if (!table) return {};
    const std::string first = GraphemeClusters::first(text);
    // "e" and a combining acute are the letter é.
    const std::string character = isASCII(first) ? first : TextTransforms::nfc(first).value_or(first);

    if (auto chord = asciiChord(character, layout, *table, hostMods)) return {std::move(*chord)};
    const auto base = static_cast<std::uint8_t>(hostMods & (controlBit | commandBit));
    // Looked up in precomposed form, which is why the character went through nfc above.
    const Table& own = layoutKeys(layout);
    if (const auto key = own.find(character); key != own.end())
        return {Chord{key->second.usage, character, modifiersOf(key->second, base)}};
    if (withDeadKeys) {
        const Table& accents = deadKeys(layout);
        // A dead accent alone is its key and a space.
        if (const auto dead = accents.find(character); dead != accents.end()) {
            // The space makes the phone emit the waiting accent; alone, the dead key would join
            // with whatever is typed next. French "^" becomes usage 47, then 44. On a US layout
            // "^" never gets here, as the ASCII table has it.
            if (auto space = asciiChord(" ", layout, *table, hostMods))
                return {Chord{dead->second.usage, character, modifiersOf(dead->second, base)}, std::move(*space)};
        }
        // French "ê" becomes 47 for "^", then 8 for "e"; for "Ê" the second chord takes shift, the
        // accent's does not.
        if (const auto parts = decomposition(character)) {
            const auto dead = accents.find(std::string(parts->first));
            auto letter = asciiChord(std::string(1, parts->second), layout, *table, hostMods);
            // Both halves must exist on this layout. "á" splits into an acute and "a", but French
            // has no dead acute, so it goes on to the replacements below.
            if (dead != accents.end() && letter) {
                return {Chord{dead->second.usage, std::string(parts->first), modifiersOf(dead->second, base)},
                        std::move(*letter)};
            }
        }
    }
    // Replacements that read the same are made in either mode: a curly quote is typed as a
    // straight one. Look-alikes that change the text are used only when pasting is switched off;
    // otherwise the result stays empty.
    std::string folded = sameReadingFold(character);
    if (folded.empty() && !pasteUnmapped()) folded = fold(character);
    if (auto chord = asciiChord(GraphemeClusters::first(folded), layout, *table, hostMods)) return {std::move(*chord)};
    return {};
}

// Reduces the first character to an ASCII look-alike, from the most specific source to the
// vaguest: the compat table, the text transforms, the first ASCII character among what they give,
// and the Unicode name. Empty when none of them yields one.
std::string KeyboardTranslator::fold(std::string_view text) {
    if (text.empty()) return {};
    const std::string c = GraphemeClusters::first(text);
    // An ASCII character is its own look-alike; the transforms would leave it unchanged.
    if (c.size() == 1 && isASCII(c)) return c;
    // Asked before the transforms, so that the table's choice wins over a transliteration.
    const auto& replacements = compat();
    if (const auto found = replacements.find(c); found != replacements.end()) return found->second;

    std::string t;
    // A transform that fails returns nothing, and each step then carries on with the text it had,
    // so one failure does not end the search.
    if (auto stripped = TextTransforms::stripDiacritics(c)) {
        auto latin = TextTransforms::toLatin(*stripped);
        t = latin ? std::move(*latin) : std::move(*stripped);
    } else {
        t = c;
        if (auto withoutMarks = TextTransforms::stripCombiningMarks(t)) t = std::move(*withoutMarks);
        if (auto latin = TextTransforms::toLatin(t)) t = std::move(*latin);
    }
    // The transforms may have uncovered a character the table knows: "ǿ" reduced to "ø" is found
    // now and gives "o".
    if (const auto found = replacements.find(t); found != replacements.end()) return found->second;
    if (!t.empty() && isASCII(t) && GraphemeClusters::first(t).size() == t.size()) return t;
    // A transliteration into several letters, say "ya", is cut to its first plain one, "y", since
    // the result must fit one chord.
    for (std::string_view rest(t); !rest.empty();) {
        const std::string cluster = GraphemeClusters::first(rest);
        if (cluster.size() == 1 && isASCII(cluster)) return cluster;
        rest.remove_prefix(cluster.size());
    }

    // Last resort: a name such as "CIRCLED LATIN SMALL LETTER A" spells the look-alike out.
    const auto scalar = UnicodeScalars::first(c);
    const std::string name = scalar ? UnicodeScalars::name(*scalar) : std::string();
    // Only a one-character word behind the marker counts. "CIRCLED LATIN SMALL LETTER A" leaves
    // "A", which SMALL turns into "a"; a name ending in "LETTER ALPHA" leaves a whole word and is
    // passed over.
    for (const std::string_view marker : {"LETTER ", "DIGIT "}) {
        const auto at = name.find(marker);
        if (at == std::string::npos) continue;
        std::string_view rest = std::string_view(name).substr(at + marker.size());
        // find_first_not_of returns npos when nothing but spaces is left, and remove_prefix must
        // not go past the end; min keeps it within the view.
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const std::string_view piece = rest.substr(0, rest.find(' '));
        if (piece.size() == 1 && isASCII(piece)) {
            const bool small = name.find("SMALL") != std::string::npos;
            return std::string(1, small ? lowerASCII(piece[0]) : piece[0]);
        }
    }
    return {};
}

// On unless switched off: only 0, off, false and no count, in any case and with surrounding
// blanks, so " OFF " works and a misspelt value leaves pasting on.
bool KeyboardTranslator::pasteUnmapped() {
    const auto value = Environment::get("TESSARAY_KB_PASTE");
    if (!value) return true;
    const std::string setting = asciiLowercased(trimWhitespaceAndNewlines(*value));
    return !(setting == "0" || setting == "off" || setting == "false" || setting == "no");
}

KeyboardTranslator::Chord KeyboardTranslator::pasteChords(const std::string& text, std::function<void(bool read)> ended) {
    // The text is lent before the chord is returned, so the caller cannot send the paste key ahead
    // of it.
    Pasteboard::general()->lendString(text, std::move(ended));
    // Usage 25 is V in the US, French and German tables alike, so the shortcut needs no layout
    // lookup.
    return Chord{25, "v", commandBit};
}

KeyboardTranslator::PhoneLayout KeyboardTranslator::phoneKeyboardLayout() {
    const PhoneLayout layout = phoneLayout();
    if (layout != PhoneLayout::physical) return layout;
    // An input source without a matching table leaves physical, for which chords returns nothing.
    return layoutOfKeys(currentInputSourceID()).value_or(PhoneLayout::physical);
}

// Compares whole identifiers, unlike the substring tests in resolveAuto: there a Belgian source
// counts as French, here it matches nothing.
std::optional<KeyboardTranslator::PhoneLayout> KeyboardTranslator::layoutOfKeys(std::string_view id) {
    // Only the arrangements the phone's tables share; a Belgian AZERTY or a Swiss QWERTZ moves
    // letters and signs that these do not.
    static constexpr std::pair<std::string_view, PhoneLayout> same[] = {
        {"com.apple.keylayout.us", PhoneLayout::us},         {"com.apple.keylayout.abc", PhoneLayout::us},
        {"com.apple.keylayout.french", PhoneLayout::fr},     {"com.apple.keylayout.french-pc", PhoneLayout::fr},
        {"com.apple.keylayout.german", PhoneLayout::de},
    };
    // The names in the list are lower case, so the identifier has to be as well.
    const std::string lowered = asciiLowercased(std::string(id));
    for (const auto& [name, layout] : same)
        if (lowered == name) return layout;
    return std::nullopt;
}

// The first preferred language decides if its prefix is known: "fr-CA" gives French and "en-GB"
// US, whatever the input source is. Another language, such as "ja", falls through to the input
// source.
KeyboardTranslator::PhoneLayout KeyboardTranslator::resolveAuto() {
    const auto languages = PreferredLanguages::current();
    if (!languages.empty()) {
        const std::string language = asciiLowercased(languages.front());
        const auto startsWith = [&language](std::string_view prefix) { return language.starts_with(prefix); };
        if (startsWith("fr")) return PhoneLayout::fr;
        if (startsWith("de")) return PhoneLayout::de;
        if (startsWith("en") || startsWith("it") || startsWith("es") || startsWith("pt")) return PhoneLayout::us;
        // Returns at once, so for these languages the input source is not consulted here.
        if (startsWith("sv") || startsWith("fi")) return PhoneLayout::physical;
    }
    const std::string id = asciiLowercased(currentInputSourceID());
    if (id.empty()) return PhoneLayout::physical;
    // Asked before the QWERTY test because an identifier with "keylayout.abc-azerty" contains
    // "keylayout.abc" too.
    if (isAZERTY(id)) return PhoneLayout::fr;
    if (containsAny(id, {"german", "austrian", "swiss.german"})) return PhoneLayout::de;
    return isQWERTYFamily(id) ? PhoneLayout::us : PhoneLayout::physical;
}

std::string KeyboardTranslator::currentInputSourceID() { return InputSource::currentIdentifier(); }

bool KeyboardTranslator::isAZERTY(std::string_view id) {
    // Plain substring tests against lower-case words: the caller must pass a lowered identifier.
    return containsAny(id, {"french", "azerty", "belgium", "belgian", "canadianfrench", "canadian-french", "abc-azerty"});
}

bool KeyboardTranslator::isQWERTYFamily(std::string_view id) {
    // Repeats the exclusion made by the order in resolveAuto, so the answer is right for a caller
    // that has not asked isAZERTY first.
    if (id.find("azerty") != std::string_view::npos) return false;
    if (containsAny(id, {"keylayout.us", "keylayout.abc", "keylayout.british", "australian", "irish", "usinternational",
                         "usextended", "dvora", "colemak", "italian", "spanish", "portuguese", "keylayout.dutch"})) {
        return true;
    }
    // Catches identifiers that end in a bare layout name without "keylayout" in front of it.
    return id.ends_with(".us") || id.ends_with(".abc");
}

void KeyboardTranslator::setLogSink(LogSink sink) {
    auto& log = layoutLog();
    {
        std::lock_guard lock(log.lock);
        log.sink = std::move(sink);
    }
    // Cleared after the sink is stored, so that the next layout resolved is reported to the new
    // sink. In the other order a thread could spend the one line on the old sink.
    log.written.store(false);
}

void KeyboardTranslator::logAutoIfNeeded(PhoneLayout layout) {
    auto& log = layoutLog();
    // The exchange lets exactly one of several threads that resolve at once write the line.
    if (log.written.exchange(true)) return;
    auto kbPhone = Environment::get("TESSARAY_KB_PHONE");
    // Unset and empty are both shown as "auto" in the line.
    if (!kbPhone || kbPhone->empty()) kbPhone = "auto";
    const auto languages = PreferredLanguages::current();
    // The mode is the layout phoneLayout settled on: it reads "physical" even where typing then
    // follows the desktop's layout.
    const std::string line = "Tessaray keyboard: mode=" + std::string(rawValue(layout)) + " (TESSARAY_KB_PHONE=" +
                             *kbPhone + ", mac=" + currentInputSourceID() +
                             ", lang=" + (languages.empty() ? std::string("?") : languages.front()) + ")";
    LogSink sink;
    {
        std::lock_guard lock(log.lock);
        // Copied under the lock and called after it is released, so a sink may itself call
        // setLogSink without a deadlock.
        sink = log.sink;
    }
    if (sink) {
        sink(line);
    } else {
        SystemLog::write(line);
    }
}

}  // namespace tessaray
