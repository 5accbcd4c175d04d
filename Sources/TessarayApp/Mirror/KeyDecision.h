#pragma once

#include "ControlKit/KeyboardTranslator.h"
#include "TessarayApp/Mirror/KeyEventFacts.h"

#include <optional>
#include <string>

namespace tessaray {

// What one key press on the mirror becomes at the phone, decided once: the mirror sends it and a
// recording keeps it, so that what plays back is what was sent.
//
// In order: `typed` is typed at once (each character by its chords, or pasted); then `held` is
// pressed and stays down until the desktop key is released. `heldText` is the character the held
// key types; empty for a shortcut (Control, Option or Command held) or a key that types none, which
// a recording keeps as a key step. `accent` is the dead accent left waiting for the next key.
struct KeyDecision {
    std::string typed;
    std::optional<KeyboardTranslator::Chord> held;
    std::string heldText;
    std::string accent;
    bool operator==(const KeyDecision&) const = default;

    // The decision for `key` typed for `layout` on a phone set to `phoneLayout`
    // (KeyboardTranslator::phoneKeyboardLayout), with `pendingAccent` the dead accent an earlier
    // key left waiting (empty for none).
    static KeyDecision of(const KeyEventFacts& key, KeyboardTranslator::PhoneLayout layout,
                          KeyboardTranslator::PhoneLayout phoneLayout, const std::string& pendingAccent);
    // What a dead accent and the character after it type: the accented letter where one exists,
    // the accent itself before a space, otherwise the accent and then the character.
    static std::string compose(const std::string& accent, const std::string& character);
};

}  // namespace tessaray
