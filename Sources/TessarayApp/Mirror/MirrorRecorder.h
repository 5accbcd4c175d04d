#pragma once

#include <cstdint>
#include <string_view>

namespace tessaray {

// What the mirror view tells the workflow recorder of the user's input: presses and releases in
// normalised picture coordinates, typed text, and key presses; and the dock's and header's
// actions. Each does nothing while no recording is on. Main thread.
class MirrorRecorder {
public:
    virtual ~MirrorRecorder() = default;
    virtual void touchDown(double nx, double ny) = 0;
    virtual void touchUp(double nx, double ny) = 0;
    virtual void typed(std::string_view text) = 0;
    // A key step (with the typing before it flushed and the idle time before it as a wait).
    virtual void keyPressed(std::uint16_t usage, std::uint8_t mods) = 0;
    // A dock or header action by its identifier; those that are no phone buttons are ignored.
    virtual void button(std::string_view identifier) = 0;
};

}  // namespace tessaray
