#pragma once

#include "StampedCalls.h"
#include "TessarayApp/LocalAPI/LocalAPIViewerInput.h"

#include <string>

namespace tessaray::testing {

// The control client's direct calls as a viewer's commands make them, one text per call
// ("contact 32767 32767"), each stamped with the clock's time.
class RecordingViewerInput final : public LocalAPIViewerInput, public StampedCalls {
public:
    explicit RecordingViewerInput(const Clock& clock) : StampedCalls(clock) {}

    void touch(const std::string& type, int x, int y) override {
        note(type + " " + std::to_string(x) + " " + std::to_string(y));
    }
    void releaseTouch(int x, int y, std::uint32_t minHoldUs, std::uint64_t pressedAt) override {
        note("releaseTouch " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(minHoldUs) + " " +
             std::to_string(pressedAt));
    }
    void key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) override {
        note(std::string(down ? "down " : "up ") + std::to_string(usage) + " '" + character + "' " + std::to_string(mods));
    }
    void keyboardReset() override { note("keyboardReset"); }
    void tap(int x, int y) override { note("tap " + std::to_string(x) + " " + std::to_string(y)); }
};

}  // namespace tessaray::testing
