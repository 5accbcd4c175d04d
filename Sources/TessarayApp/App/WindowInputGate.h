#pragma once

#include "ControlKit/PhoneInput.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace tessaray {

// The window's input on its way to the phone. A press (a touch-down or a key down) made while the
// engine does not answer is dropped, with `onDropped` telling the user, rather than written for
// the engine to read when it comes back, seconds late, as a tap of no length; the moves and the
// release of that press go with it. A press that went out keeps its moves and its release
// whatever the engine does, since the phone would keep the finger or the key. Main thread only.
class WindowInputGate final : public PhoneInput {
public:
    WindowInputGate(std::shared_ptr<PhoneInput> inner, std::function<bool()> engineAnswers,
                    std::function<void()> onDropped);

    void touch(const std::string& type, int x, int y) override;
    void releaseTouch(int x, int y, std::uint32_t minHoldUs, std::uint64_t pressedAt) override;
    void key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) override;
    void keyboardReset() override;

private:
    // Whether a press may go out now; tells the user when not.
    bool mayPress();

    const std::shared_ptr<PhoneInput> inner_;
    const std::function<bool()> engineAnswers_;
    const std::function<void()> onDropped_;
    bool fingerDown_ = false;
    bool fingerDropped_ = false;
    std::set<std::uint16_t> droppedKeys_;
};

}  // namespace tessaray
