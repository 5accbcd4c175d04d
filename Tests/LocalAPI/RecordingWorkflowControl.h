#pragma once

#include "StampedCalls.h"
#include "TessarayApp/Workflows/WorkflowControl.h"

#include <string>

namespace tessaray::testing {

// Phone input as the step executor sends it, one text per call ("tap 16383 26214"), each stamped
// with the clock's time. Nothing blocks: the 205 ms of an HTTP tap are the executor's business.
class RecordingWorkflowControl final : public WorkflowControl, public StampedCalls {
public:
    explicit RecordingWorkflowControl(const Clock& clock) : StampedCalls(clock) {}

    void keyboardReset() override { note("keyboardReset"); }
    void tap(int x, int y) override { note("tap " + std::to_string(x) + " " + std::to_string(y)); }
    void touch(const std::string& type, int x, int y) override {
        note(type + " " + std::to_string(x) + " " + std::to_string(y));
    }
    void key(bool down, std::uint16_t usage, const std::string&, std::uint8_t mods) override {
        note(std::string(down ? "down " : "up ") + std::to_string(usage) + " " + std::to_string(mods));
    }
    void button(const std::string& name, const std::string& state) override { note("button " + name + " " + state); }
    void swipeUp() override { note("swipeUp"); }
    void swipeDown() override { note("swipeDown"); }
};

}  // namespace tessaray::testing
