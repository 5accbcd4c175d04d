#pragma once

#include "ControlKit/PhoneInput.h"
#include "Support/Executor.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaray {

// The mirror's input on its way to the phone, with each paste taking its turn. A pasted text is
// lent to the desktop's clipboard and its command-V sent; until the phone has read it, or its lend
// has ended unread, everything after it waits here in order. So the next paste never replaces a
// text the phone has not read yet (nor puts the user's own copy, back between two lends, in its
// place), and no key or touch overtakes the paste before it. Main thread.
class PasteLine final : public PhoneInput {
public:
    // `notRead` hears the text that was not typed because the phone did not read it in time: the
    // paste's own and that of every paste waiting behind it, which a phone that does not read would
    // not read either. The keys and touches waiting still go, in order.
    PasteLine(PhoneInput& phone, Executor& mainQueue, std::function<void(const std::string& text)> notRead);
    ~PasteLine() override;
    PasteLine(const PasteLine&) = delete;
    PasteLine& operator=(const PasteLine&) = delete;

    void touch(const std::string& type, int x, int y) override;
    void releaseTouch(int x, int y, std::uint32_t minHoldUs, std::uint64_t pressedAt) override;
    void key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) override;
    void keyboardReset() override;
    // Lends `text` and sends command-V and a keyboard reset, after everything given before.
    void paste(std::string text);
    // The same for the general pasteboard's own text as it is at its turn, the user's copy and
    // not a letter lent before it; `pasted` then hears the text, none when there was none. Never
    // named to `notRead`: it is the user's.
    using ClipboardPasted = std::function<void(const std::optional<std::string>& text)>;
    void pasteClipboard(ClipboardPasted pasted);

private:
    struct Item {
        // A paste, a paste of the pasteboard's text, or else the input to send.
        std::optional<std::string> pasted;
        ClipboardPasted clipboard;
        std::function<void(PhoneInput&)> send;
    };

    void add(Item item);
    void drain();
    void lend(const std::string& text, std::string shown);
    void lendEnded(std::uint64_t loan, bool read);

    PhoneInput& phone_;
    Executor& mainQueue_;
    std::function<void(const std::string&)> notRead_;
    std::deque<Item> waiting_;
    // What the lend out now tells `notRead` (empty for the user's copy); none while no lend is out.
    std::optional<std::string> out_;
    std::uint64_t loan_ = 0;
    // Set while a lend is being made: a pasteboard without readers ends it inside the call.
    bool lending_ = false;
    std::optional<bool> endedWhileLending_;
    // The lend's callback holds the line weakly through this.
    std::shared_ptr<PasteLine*> self_;
};

}  // namespace tessaray
