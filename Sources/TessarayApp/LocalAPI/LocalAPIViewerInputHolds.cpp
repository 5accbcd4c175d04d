/*
 * Records which finger and keys a viewer has down, and sends the releases that undo them. A
 * wrapper passes each call to the inner input and then notes it in the shared holds; later the
 * queue asks the holds to let go through an input it supplies. Letting go clears the record
 * itself, so that input is a plain one, not one that reports back here.
 */
#include "LocalAPIViewerInputHolds.h"

namespace tessaray {
namespace {

class WatchedInput final : public LocalAPIViewerInput {
public:
    WatchedInput(std::shared_ptr<LocalAPIViewerInputHolds> holds, std::shared_ptr<LocalAPIViewerInput> inner)
        : holds_(std::move(holds)), inner_(std::move(inner)) {}

    void touch(const std::string& type, int x, int y) override {
        // The inner call comes first in each method here, so one that throws leaves the record as
        // it was.
        inner_->touch(type, x, y);
        holds_->noteTouch(type, x, y);
    }
    void releaseTouch(int x, int y, std::uint32_t minHoldUs, std::uint64_t pressedAt) override {
        inner_->releaseTouch(x, y, minHoldUs, pressedAt);
        holds_->noteLift();
    }
    void key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) override {
        inner_->key(down, usage, character, mods);
        holds_->noteKey(down, usage, character);
    }
    void keyboardReset() override {
        inner_->keyboardReset();
        holds_->noteKeyboardReset();
    }
    // A tap ends lifted, wherever the finger was.
    void tap(int x, int y) override {
        inner_->tap(x, y);
        holds_->noteLift();
    }
    void afterInputSent(std::function<void()> done) override { inner_->afterInputSent(std::move(done)); }

private:
    const std::shared_ptr<LocalAPIViewerInputHolds> holds_;
    const std::shared_ptr<LocalAPIViewerInput> inner_;
};

}  // namespace

std::shared_ptr<LocalAPIViewerInput> LocalAPIViewerInputHolds::watching(std::shared_ptr<LocalAPIViewerInput> inner) {
    // Needs the holds to be owned by a shared_ptr already, as the queue's are; the wrapper then
    // keeps them alive.
    return std::make_shared<WatchedInput>(shared_from_this(), std::move(inner));
}

void LocalAPIViewerInputHolds::noteTouch(const std::string& type, int x, int y) {
    // Each contact overwrites the point, so the later lift happens where the finger was last:
    // after contacts at (10, 20) and (30, 40) it is released at (30, 40). Other types change
    // nothing.
    if (type == "contact") {
        finger_.emplace(x, y);
    } else if (type == "release") {
        finger_.reset();
    }
}

void LocalAPIViewerInputHolds::noteKey(bool down, std::uint16_t usage, const std::string& character) {
    // With a usage the character is ignored, so usage 4 pressed with "a" and released with "A" is
    // one key.
    const Key key = keyOf(usage, character);
    if (!down) {
        keys_.erase(key);
    } else if (keys_.size() < maxTrackedKeys) {
        keys_.insert(key);
    } else if (!keys_.contains(key)) {
        // A 65th different key is not stored, only remembered as lost; pressing a tracked key
        // again loses nothing. Key releases do not clear the flag, as the untracked keys are
        // unknown; a keyboard reset does.
        lostTrack_ = true;
    }
}

void LocalAPIViewerInputHolds::noteKeyboardReset() {
    keys_.clear();
    lostTrack_ = false;
}

void LocalAPIViewerInputHolds::letGoInto(LocalAPIViewerInput& input, const LetGo& what) {
    // The finger is taken out of the record before the release goes out, so a second call sends no
    // second release.
    if (what.finger)
        if (const auto finger = std::exchange(finger_, std::nullopt)) input.touch("release", finger->first, finger->second);
    if (what.allKeys) {
        // Key by key, so that a key someone else holds meanwhile stays held.
        if (std::exchange(lostTrack_, false)) {
            input.keyboardReset();
        } else {
            // `input` must not be one made by watching() on these holds: its note would erase from
            // the set while this loop walks it.
            for (const auto& [usage, character] : keys_) input.key(false, usage, character, 0);
        }
        keys_.clear();
        return;
    }
    for (const auto& key : what.keys) {
        // Past the keys it tracks, the viewer may hold any key.
        if (keys_.erase(key) != 0 || lostTrack_) input.key(false, key.first, key.second, 0);
    }
}

}  // namespace tessaray
