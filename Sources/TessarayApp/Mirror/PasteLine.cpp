/*
 * Passes touches, keys and pastes to the phone in the order they were added. Each call becomes an
 * item in waiting_, and drain() sends items until a paste lends its text through lend(); from then
 * on out_ is set and the rest wait. lendEnded() clears out_ and drains again.
 */
#include "TessarayApp/Mirror/PasteLine.h"

#include "ControlKit/KeyboardTranslator.h"
#include "Platform/Desktop/Pasteboard.h"

#include <utility>

namespace tessaray {

PasteLine::PasteLine(PhoneInput& phone, Executor& mainQueue, std::function<void(const std::string& text)> notRead)
    : phone_(phone), mainQueue_(mainQueue), notRead_(std::move(notRead)), self_(std::make_shared<PasteLine*>(this)) {}

// Pending callbacks hold self_ weakly and check for this null, so they do nothing once the line is
// gone.
PasteLine::~PasteLine() { *self_ = nullptr; }

void PasteLine::touch(const std::string& type, int x, int y) {
    add({std::nullopt, nullptr, [type, x, y](PhoneInput& phone) { phone.touch(type, x, y); }});
}

void PasteLine::releaseTouch(int x, int y, std::uint32_t minHoldUs, std::uint64_t pressedAt) {
    add({std::nullopt, nullptr, [=](PhoneInput& phone) { phone.releaseTouch(x, y, minHoldUs, pressedAt); }});
}

void PasteLine::key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) {
    add({std::nullopt, nullptr, [=](PhoneInput& phone) { phone.key(down, usage, character, mods); }});
}

void PasteLine::keyboardReset() {
    add({std::nullopt, nullptr, [](PhoneInput& phone) { phone.keyboardReset(); }});
}

void PasteLine::paste(std::string text) { add({std::move(text), nullptr, nullptr}); }

void PasteLine::pasteClipboard(ClipboardPasted pasted) { add({std::nullopt, std::move(pasted), nullptr}); }

void PasteLine::add(Item item) {
    waiting_.push_back(std::move(item));
    drain();
}

void PasteLine::drain() {
    while (!out_ && !waiting_.empty()) {
        Item item = std::move(waiting_.front());
        waiting_.pop_front();
        if (item.pasted) {
            lend(*item.pasted, *item.pasted);
        } else if (item.clipboard) {
            auto text = Pasteboard::general()->string();
            // Empty text counts as none: nothing is lent and the callback gets nullopt.
            if (text && text->empty()) text.reset();
            if (text) lend(*text, "");
            item.clipboard(text);
        } else {
            item.send(phone_);
        }
    }
}

void PasteLine::lend(const std::string& text, std::string shown) {
    out_ = std::move(shown);
    const std::uint64_t loan = ++loan_;
    lending_ = true;
    endedWhileLending_.reset();
    const auto chord = KeyboardTranslator::pasteChords(text, [weak = std::weak_ptr(self_), loan](bool read) {
        const auto self = weak.lock();
        if (!self || !*self) return;
        PasteLine& line = **self;
        // The loan can end before pasteChords() returns. The result is then kept until the chord
        // has been sent, or later items would overtake it.
        if (line.lending_ && loan == line.loan_) {
            line.endedWhileLending_ = read;
            return;
        }
        // Never inside the clipboard's own handling.
        line.mainQueue_.post([weak, loan, read] {
            if (const auto self = weak.lock(); self && *self) (*self)->lendEnded(loan, read);
        });
    });
    lending_ = false;
    // Nothing is held for the key, so its release sends nothing.
    phone_.key(true, chord.usage, "", chord.mods);
    phone_.key(false, chord.usage, "", chord.mods);
    phone_.keyboardReset();
    if (const auto read = std::exchange(endedWhileLending_, std::nullopt)) lendEnded(loan, *read);
}

void PasteLine::lendEnded(std::uint64_t loan, bool read) {
    // An end reported for an older loan, or a second time, changes nothing.
    if (loan != loan_ || !out_) return;
    std::string notTyped = std::move(*out_);
    out_.reset();
    if (!read) {
        // After an unread paste the waiting pastes go too, while touches and keys stay: with "a"
        // out and a key, then "b" waiting, notRead_ gets "ab" and the key is still sent.
        std::erase_if(waiting_, [&](const Item& item) {
            if (item.pasted) notTyped += *item.pasted;
            return item.pasted || item.clipboard;
        });
        // Clipboard text leaves out_ empty, so on its own it reports nothing here.
        if (notRead_ && !notTyped.empty()) notRead_(notTyped);
    }
    drain();
}

}  // namespace tessaray
