/*
 * Stands in front of another PhoneInput and asks whether the engine answers when a press begins. A
 * refused press is remembered in fingerDropped_ or droppedKeys_ until its release, which clears
 * the mark. fingerDown_ lets the moves of an accepted touch through without asking again.
 */
#include "WindowInputGate.h"

#include <utility>

namespace tessaray {

WindowInputGate::WindowInputGate(std::shared_ptr<PhoneInput> inner, std::function<bool()> engineAnswers,
                                 std::function<void()> onDropped)
    : inner_(std::move(inner)), engineAnswers_(std::move(engineAnswers)), onDropped_(std::move(onDropped)) {}

bool WindowInputGate::mayPress() {
    if (engineAnswers_()) return true;
    if (onDropped_) onDropped_();
    return false;
}

void WindowInputGate::touch(const std::string& type, int x, int y) {
    if (type == "release") {
        // The exchange reads and clears the mark at once, so this release is swallowed and the
        // next touch asks afresh.
        if (!std::exchange(fingerDropped_, false)) {
            fingerDown_ = false;
            inner_->touch(type, x, y);
        }
        return;
    }
    if (fingerDropped_) return;
    if (!fingerDown_ && !mayPress()) {
        fingerDropped_ = true;
        return;
    }
    fingerDown_ = true;
    inner_->touch(type, x, y);
}

void WindowInputGate::releaseTouch(int x, int y, std::uint32_t minHoldUs, std::uint64_t pressedAt) {
    if (std::exchange(fingerDropped_, false)) return;
    fingerDown_ = false;
    inner_->releaseTouch(x, y, minHoldUs, pressedAt);
}

void WindowInputGate::key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) {
    if (!down) {
        // erase returns 1 for a key whose press was dropped, and its release stops here; 0 sends
        // the release on.
        if (droppedKeys_.erase(usage) == 0) inner_->key(false, usage, character, mods);
        return;
    }
    if (droppedKeys_.contains(usage)) return;
    if (!mayPress()) {
        droppedKeys_.insert(usage);
        return;
    }
    inner_->key(true, usage, character, mods);
}

void WindowInputGate::keyboardReset() {
    droppedKeys_.clear();
    inner_->keyboardReset();
}

}  // namespace tessaray
