#pragma once

#include <cstdint>
#include <string>

namespace tessaray {

// The phone input that the mirror view sends: touches in the 0..65535 touch space and keys by
// USB HID usage. The control client is the one implementation in the application; none of these
// ever reports failure.
class PhoneInput {
public:
    virtual ~PhoneInput() = default;
    // Touch types are "contact" and "release".
    virtual void touch(const std::string& type, int x, int y) = 0;
    // A release held back until `minHoldUs` have passed since `pressedAt` (monotonicNow()
    // nanoseconds).
    virtual void releaseTouch(int x, int y, std::uint32_t minHoldUs, std::uint64_t pressedAt) = 0;
    virtual void key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) = 0;
    // Releases every key held on the phone.
    virtual void keyboardReset() = 0;
};

}  // namespace tessaray
