#pragma once

#include "StampedCalls.h"
#include "TessarayApp/LocalAPI/LocalAPIViewerInput.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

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

    // While held, input "leaves" only when the test lets it (sendHeld()), as a busy writer's does.
    void afterInputSent(std::function<void()> done) override {
        {
            std::lock_guard lock(sendMutex_);
            if (holdingSends_) {
                heldSends_.push_back(std::move(done));
                return;
            }
        }
        done();
    }
    void holdSends(bool hold) {
        std::lock_guard lock(sendMutex_);
        holdingSends_ = hold;
    }
    // Lets the input given so far leave; how many waits that ended.
    std::size_t sendHeld() {
        std::vector<std::function<void()>> sends;
        {
            std::lock_guard lock(sendMutex_);
            sends.swap(heldSends_);
        }
        for (auto& send : sends) send();
        return sends.size();
    }

private:
    std::mutex sendMutex_;
    bool holdingSends_ = false;
    std::vector<std::function<void()>> heldSends_;
};

}  // namespace tessaray::testing
