/*
 * Stands in for the phone in tests: each input call becomes one line of text appended to `sent`,
 * in call order, so a test can compare whole sequences as strings. Nothing is delayed or filtered;
 * even a release with a minimum hold is recorded at once, with its hold and press time as plain
 * numbers.
 */
#pragma once

#include "ControlKit/PhoneInput.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tessaray {

// Usages and key codes as the tables write them: two upper-case hexadecimal digits.
inline std::string hex(unsigned value) {
    char text[8];
    // Pads to two digits but does not cut longer values: 4 gives "04", 0x1A2 gives "1A2".
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

// What reaches the phone, one line per call.
class RecordingPhoneInput final : public PhoneInput {
public:
    void touch(const std::string& type, int x, int y) override {
        sent.push_back(type + " " + std::to_string(x) + " " + std::to_string(y));
    }
    void releaseTouch(int x, int y, std::uint32_t minHoldUs, std::uint64_t pressedAt) override {
        sent.push_back("held release " + std::to_string(x) + " " + std::to_string(y) + " hold " +
                       std::to_string(minHoldUs) + " from " + std::to_string(pressedAt));
    }
    void key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) override {
        // A press of usage 4 with mods 2 and character "a" reads "key down 04 mods 2 'a'"; without
        // a character the quotes are left out.
        sent.push_back(std::string(down ? "key down " : "key up ") + hex(usage) + " mods " + std::to_string(mods) +
                       (character.empty() ? "" : " '" + character + "'"));
    }
    void keyboardReset() override { sent.push_back("reset"); }

    std::vector<std::string> sent;
};

}  // namespace tessaray
