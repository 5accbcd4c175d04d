#pragma once

// Screens of the phone simulator's own drawing at a phone's full size, in pairs before and after
// one small change, for the screen comparisons' tolerances.

#include "Platform/Media/PixelBuffer.h"

#include "PhoneModel.h"

#include <QImage>

#include <cstdint>
#include <string>
#include <vector>

namespace tessaray::testing {

class SimulatorScreens {
public:
    static constexpr int width = 1170;
    static constexpr int height = 2532;

    SimulatorScreens() : phone_(phonesim::PhoneConfig{width, height}) {}

    void open(std::string_view bundle) {
        phone_.launch(std::string(bundle), now_);
        wait(400);
    }
    void wait(std::uint64_t ms) {
        now_ += ms * 1'000'000;
        phone_.advance(now_);
    }
    // A vertical drag by `fraction` of the screen's height, upwards, in small moves.
    void dragUp(double fraction) {
        const std::uint16_t x = 32768;
        const int from = 40000;
        const int to = from - static_cast<int>(fraction * 65535);
        for (int step = 0; step <= 10; ++step) {
            phone_.touch(true, x, static_cast<std::uint16_t>(from + (to - from) * step / 10), now_);
            now_ += 16'000'000;
        }
        phone_.touch(false, x, static_cast<std::uint16_t>(to), now_);
        wait(100);
    }
    void tap(phonesim::TouchPoint point) {
        phone_.touch(true, point.x, point.y, now_);
        now_ += 100'000'000;
        phone_.touch(false, point.x, point.y, now_);
        wait(100);
    }
    // Lower-case letters and spaces, key by key.
    void type(std::string_view text) {
        for (const char c : text) {
            const std::uint16_t usage = c == ' ' ? 44 : static_cast<std::uint16_t>(4 + (c - 'a'));
            phone_.keyboardReport({usage}, now_);
            now_ += 10'000'000;
            phone_.keyboardReport({}, now_);
            now_ += 10'000'000;
        }
        wait(50);
    }
    void volumeUp() {
        phone_.button(12, 0xE9, true, now_);
        now_ += 50'000'000;
        phone_.button(12, 0xE9, false, now_);
        wait(50);
    }
    phonesim::PhoneModel& phone() { return phone_; }

    // The screen now, stamped with the next frame number.
    PixelBuffer frame() {
        QImage image;
        ++frameNumber_;
        phone_.render(image, frameNumber_, now_);
        const PixelBuffer::Geometry geometry{image.width(), image.height(), static_cast<std::size_t>(image.bytesPerLine()),
                                             PixelBuffer::formatBGRA};
        return *PixelBuffer::copyOf(image.constBits(), geometry);
    }

private:
    phonesim::PhoneModel phone_;
    std::uint64_t now_ = 1'000'000'000;
    std::uint64_t frameNumber_ = 0;
};

}  // namespace tessaray::testing
