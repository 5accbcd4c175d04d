#pragma once

#include "LocalAPIViewerInput.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tessaray {

// What one viewer holds down on the phone, learnt only from the input that actually went to the
// control client: a press that was refused or dropped never counts, and a release counts once it
// has gone. Main thread.
class LocalAPIViewerInputHolds : public std::enable_shared_from_this<LocalAPIViewerInputHolds> {
public:
    // Beyond this many held keys the viewer's keys are let go by a keyboard reset.
    static constexpr std::size_t maxTrackedKeys = 64;

    // A key is its usage, or its character when the usage is 0: what the engine releases it by.
    using Key = std::pair<std::uint16_t, std::string>;
    static Key keyOf(std::uint16_t usage, const std::string& character) {
        return {usage, usage != 0 ? std::string() : character};
    }

    // What some releases let go of together: the finger, every key, or the keys named.
    struct LetGo {
        bool finger = false;
        bool allKeys = false;
        std::set<Key> keys;
        static LetGo everything() { return {true, true, {}}; }
    };

    // `inner` with every call it passes on noted here.
    std::shared_ptr<LocalAPIViewerInput> watching(std::shared_ptr<LocalAPIViewerInput> inner);

    // Through `input`, what `what` names and is held: the finger lifted where it was, each key
    // let go (everything, a keyboard reset once more keys were held than tracked).
    void letGoInto(LocalAPIViewerInput& input, const LetGo& what);
    bool holdsAnything() const { return finger_.has_value() || !keys_.empty() || lostTrack_; }

    void noteTouch(const std::string& type, int x, int y);
    void noteLift() { finger_.reset(); }
    void noteKey(bool down, std::uint16_t usage, const std::string& character);
    void noteKeyboardReset();

private:
    std::optional<std::pair<int, int>> finger_;
    std::set<Key> keys_;
    bool lostTrack_ = false;
};

}  // namespace tessaray
