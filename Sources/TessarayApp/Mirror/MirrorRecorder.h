#pragma once

#include <string_view>

namespace tessaray {

struct KeyDecision;

// What the mirror view tells the workflow recorder of the user's input: presses and releases in
// normalised picture coordinates, typed text, and what each key press sent; and the dock's and
// header's actions. Each does nothing while no recording is on. Main thread.
class MirrorRecorder {
public:
    virtual ~MirrorRecorder() = default;
    virtual void touchDown(double nx, double ny) = 0;
    virtual void touchUp(double nx, double ny) = 0;
    virtual void typed(std::string_view text) = 0;
    // A key press as it went to the phone: the text it typed as typing, a key it held without
    // typing (a shortcut, Return, an arrow) as a key step.
    virtual void key(const KeyDecision& decision) = 0;
    // A dock or header action by its identifier; those that are no phone buttons are ignored.
    virtual void button(std::string_view identifier) = 0;
};

}  // namespace tessaray
