/*
 * Feeds key presses to libxkbcommon's compose state machine and returns the finished text. A
 * Compose press opens a sequence, and later presses go to the same state until it completes or is
 * cancelled. Without a state, every press is left unconsumed.
 */
#include "TessarayApp/Mirror/ComposeSequence.h"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <clocale>
#include <string>

namespace tessaray {

// A table keeps what it needs of its context.
std::unique_ptr<ComposeSequence> ComposeSequence::forCurrentLocale() {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    if (!context) return nullptr;
    // A null locale argument only queries the current setting and changes nothing.
    const char* locale = std::setlocale(LC_CTYPE, nullptr);
    xkb_compose_table* table =
        xkb_compose_table_new_from_locale(context, locale ? locale : "C", XKB_COMPOSE_COMPILE_NO_FLAGS);
    if (!table) table = xkb_compose_table_new_from_locale(context, "C", XKB_COMPOSE_COMPILE_NO_FLAGS);
    xkb_context_unref(context);
    if (!table) return nullptr;
    return std::unique_ptr<ComposeSequence>(new ComposeSequence(table));
}

ComposeSequence::ComposeSequence(xkb_compose_table* table)
    : table_(table), state_(xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS)) {}

ComposeSequence::~ComposeSequence() {
    xkb_compose_state_unref(state_);
    xkb_compose_table_unref(table_);
}

bool ComposeSequence::composing() const {
    return state_ && xkb_compose_state_get_status(state_) == XKB_COMPOSE_COMPOSING;
}

void ComposeSequence::reset() {
    if (state_) xkb_compose_state_reset(state_);
}

ComposeSequence::Step ComposeSequence::press(std::uint32_t keysym) {
    // Keys outside a sequence never reach the table, so one that starts with a dead key cannot
    // begin here.
    if (!state_ || (!composing() && keysym != composeKeysym)) return {};
    xkb_compose_state_feed(state_, keysym);
    switch (xkb_compose_state_get_status(state_)) {
    case XKB_COMPOSE_COMPOSING:
        return {true, {}};
    case XKB_COMPOSE_COMPOSED: {
        const int size = xkb_compose_state_get_utf8(state_, nullptr, 0);
        std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
        // The reported size leaves out the terminating NUL, hence the extra byte: "é" gives size 2
        // and passes 3, the NUL landing on the string's own terminator.
        if (size > 0) xkb_compose_state_get_utf8(state_, text.data(), text.size() + 1);
        // Resetting clears the result, so the text is read first.
        xkb_compose_state_reset(state_);
        return {true, std::move(text)};
    }
    case XKB_COMPOSE_CANCELLED:
        xkb_compose_state_reset(state_);
        // A table without a sequence that starts with the Compose key: the key itself is still
        // the desktop's Compose key, which types nothing.
        return {keysym == composeKeysym, {}};
    case XKB_COMPOSE_NOTHING:
        break;
    }
    return {};
}

}  // namespace tessaray
