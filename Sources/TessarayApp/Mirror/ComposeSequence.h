#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct xkb_compose_table;
struct xkb_compose_state;

namespace tessaray {

// The desktop's Compose key: a press of it starts a sequence of keys that the locale's compose
// table turns into one text (Compose ' e types "é"). The phone has no such key, so the mirror
// composes, as the desktop's toolkits do for their own fields. Dead keys are not fed here: the key
// handling composes them by its own rules. Not thread-safe: the main thread feeds it.
class ComposeSequence {
public:
    // X keysym of the Compose key.
    static constexpr std::uint32_t composeKeysym = 0xff20;

    // The table of the C library's character-type locale (a locale without a table of its own
    // uses the one its language shares); nothing when there is none.
    static std::unique_ptr<ComposeSequence> forCurrentLocale();
    ~ComposeSequence();
    ComposeSequence(const ComposeSequence&) = delete;
    ComposeSequence& operator=(const ComposeSequence&) = delete;

    struct Step {
        // The key belongs to the sequence: it types nothing itself.
        bool consumed = false;
        // The sequence's text once it is complete.
        std::string composed;
    };
    // A key press, by its keysym. Outside a sequence only the Compose key is taken. A key that
    // ends a sequence without a match is not consumed and types as itself (modifier keys never
    // end one).
    Step press(std::uint32_t keysym);
    bool composing() const;
    // Drops a sequence in progress.
    void reset();

private:
    ComposeSequence(xkb_compose_table* table);

    xkb_compose_table* table_;
    xkb_compose_state* state_;
};

}  // namespace tessaray
