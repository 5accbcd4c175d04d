#include "TessarayApp/Mirror/KeyDecision.h"

#include "Platform/Text/GraphemeClusters.h"
#include "Platform/Text/TextTransforms.h"
#include "Platform/Text/UnicodeScalars.h"
#include "TessarayApp/Mirror/MacHID.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace tessaray {
namespace {

using Bits = KeyboardTranslator;
constexpr std::uint8_t everyModifierBit = 0x0F;
// Held with a key, these make it a shortcut rather than typing.
constexpr std::uint8_t shortcutBits = Bits::controlBit | Bits::optionBit | Bits::commandBit;

// Each spacing accent with the combining mark that puts it on a letter.
constexpr std::pair<std::string_view, std::string_view> combiningMarks[] = {
    {"^", "\u0302"}, {"\u00A8", "\u0308"}, {"\u00B4", "\u0301"}, {"`", "\u0300"}, {"~", "\u0303"},
};

bool hasPrintableScalar(std::string_view character) {
    const std::u32string scalars = UnicodeScalars::all(character);
    return std::any_of(scalars.begin(), scalars.end(), [](char32_t c) { return !UnicodeScalars::isControlOrFormat(c); });
}

// The characters the Mac gives the function keys (arrows, F1 to F12, Home, End, ...).
bool isFunctionKeyCharacter(std::string_view character) {
    const std::u32string scalars = UnicodeScalars::all(character);
    return std::any_of(scalars.begin(), scalars.end(), [](char32_t c) { return c >= 0xF700 && c <= 0xF8FF; });
}

bool isCommandCharacter(std::string_view character) {
    return character == "\t" || character == "\r" || character == "\n";
}

// A character that is typing, rather than a key with a meaning of its own.
bool isText(std::string_view character) {
    return !character.empty() && !isCommandCharacter(character) && !isFunctionKeyCharacter(character) &&
           hasPrintableScalar(character);
}

// A key by its usage in the special table (Return, Escape, the arrows...), every modifier kept.
void specialKey(const KeyEventFacts& key, std::uint8_t mods, KeyDecision& decision) {
    if (const auto usage = MacHID::specialUsage(*key.keyCode)) decision.held = KeyboardTranslator::Chord{*usage, "", mods};
}

// The phone's layout is the desktop's: the key goes by its position, and the phone composes dead
// keys itself.
KeyDecision physicalKey(const KeyEventFacts& key, std::uint8_t mods) {
    KeyDecision decision;
    if (!key.keyCode) {
        decision.typed = key.characters;
        return decision;
    }
    auto usage = MacHID::letterDigitPunctuation(*key.keyCode);
    if (!usage) usage = MacHID::specialUsage(*key.keyCode);
    if (!usage) return decision;
    decision.held = KeyboardTranslator::Chord{*usage, "", mods};
    const std::string character = GraphemeClusters::first(key.charactersIgnoringModifiers);
    if (!(mods & shortcutBits) && !character.empty() && hasPrintableScalar(character)) decision.heldText = character;
    return decision;
}

// Matching the desktop's keys, whether the phone (set to `phone`) types at the key's position
// what the desktop's key types: the same character with the same shift, or the same dead accent.
// A shortcut and a key that types no text go by their position whatever the layouts.
bool phoneTypesTheSameThere(const KeyEventFacts& key, KeyboardTranslator::PhoneLayout phone, std::uint8_t mods) {
    if (!key.keyCode || (mods & shortcutBits)) return true;
    const auto usage = MacHID::letterDigitPunctuation(*key.keyCode);
    if (!usage) return true;
    const auto there = KeyboardTranslator::output(phone, {*usage, (mods & Bits::shiftBit) != 0, false});
    if (!key.deadAccent.empty()) return there && there->dead && there->text == key.deadAccent;
    const std::string character = GraphemeClusters::first(key.characters);
    if (!isText(character)) return true;
    return there && !there->dead && there->text == character;
}

// The character a key types, through the phone's layout; `decision.typed` may hold an accent
// that goes first.
void translatedKey(const KeyEventFacts& key, const std::string& character, std::uint8_t mods, KeyDecision& decision) {
    if (!key.keyCode) {
        decision.typed += key.characters;
        return;
    }
    if (character.empty() || isFunctionKeyCharacter(character) || !hasPrintableScalar(character)) {
        specialKey(key, mods, decision);
        return;
    }
    // Shift and option are in a typed character already; the table decides them.
    auto chord = KeyboardTranslator::resolve(character, mods & (Bits::controlBit | Bits::commandBit));
    if (isCommandCharacter(character)) {
        // A key with a meaning of its own: every modifier held goes with it (Shift+Tab).
        if (chord) chord->mods |= mods & (Bits::shiftBit | Bits::optionBit);
        decision.held = std::move(chord);
        return;
    }
    if (mods & shortcutBits) {
        // A shortcut presses the key of the character with the shortcut's modifiers; Alt is the
        // phone's Option.
        if (chord) chord->mods |= mods & Bits::optionBit;
        decision.held = std::move(chord);
        return;
    }
    if (chord) {
        decision.held = std::move(chord);
        decision.heldText = character;
    } else {
        // No single key: a dead accent and its letter, or a paste, both at once.
        decision.typed += character;
    }
}

}  // namespace

std::string KeyDecision::compose(const std::string& accent, const std::string& character) {
    if (character == " ") return accent;
    const auto mark = std::find_if(std::begin(combiningMarks), std::end(combiningMarks),
                                   [&accent](const auto& entry) { return entry.first == accent; });
    if (mark != std::end(combiningMarks)) {
        const auto composed = TextTransforms::nfc(character + std::string(mark->second));
        // Composed into one letter; a letter the accent does not go on keeps the mark apart.
        if (composed && UnicodeScalars::all(*composed).size() == 1) return *composed;
    }
    return accent + character;
}

KeyDecision KeyDecision::of(const KeyEventFacts& key, KeyboardTranslator::PhoneLayout layout,
                            KeyboardTranslator::PhoneLayout phoneLayout, const std::string& pendingAccent) {
    const auto mods = static_cast<std::uint8_t>(key.modifiers & everyModifierBit);
    if (layout == KeyboardTranslator::PhoneLayout::physical) {
        // Where the phone's layout, like the desktop's, has the key's character elsewhere (AltGr's
        // characters, signs the two place apart), the key types its character instead, as a
        // translating layout does; so does the key after a dead accent the mirror holds.
        if (phoneLayout == KeyboardTranslator::PhoneLayout::physical ||
            (pendingAccent.empty() && phoneTypesTheSameThere(key, phoneLayout, mods)))
            return physicalKey(key, mods);
    }
    KeyDecision decision;
    if (!key.deadAccent.empty() && !(mods & shortcutBits)) {
        // The same dead key twice types its accent; another one lets the first stand alone.
        decision.typed = pendingAccent;
        if (pendingAccent != key.deadAccent) decision.accent = key.deadAccent;
        return decision;
    }
    const std::string text = key.characters.empty() ? key.charactersIgnoringModifiers : key.characters;
    const std::string character = GraphemeClusters::first(text);
    if (!pendingAccent.empty()) {
        if (isText(character) && !(mods & shortcutBits)) {
            // Whatever follows the first character of a text comes as it is.
            decision.typed = compose(pendingAccent, character) + text.substr(character.size());
            return decision;
        }
        // Before any other key the accent stands alone.
        decision.typed = pendingAccent;
    }
    translatedKey(key, character, mods, decision);
    return decision;
}

}  // namespace tessaray
