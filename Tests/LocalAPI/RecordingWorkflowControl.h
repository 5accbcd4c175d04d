#pragma once

#include "Support/Clock.h"
#include "TessarayApp/Workflows/WorkflowControl.h"

#include <mutex>
#include <string>
#include <vector>

namespace tessaray::testing {

// Phone input as the step executor sends it, one text per call ("tap 16383 26214"), each stamped
// with the clock's time. Nothing blocks: the 205 ms of an HTTP tap are the executor's business.
class RecordingWorkflowControl final : public WorkflowControl {
public:
    struct Call {
        std::string text;
        std::uint64_t at;
    };

    explicit RecordingWorkflowControl(const Clock& clock) : clock_(clock) {}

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

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& call : calls()) out.push_back(call.text);
        return out;
    }

private:
    void note(std::string text) {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::move(text), clock_.now()});
    }

    const Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace tessaray::testing
