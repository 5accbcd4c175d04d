#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

namespace tessaray {

// Phone touch coordinates: 0..65535 on each axis, origin at the top-left corner of the upright
// portrait screen.
struct PhoneTouchPoint {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const PhoneTouchPoint&) const = default;
};

// The last touch point, contact or release, that the phone took: where a finger that an
// engine left down is, so that the engine that replaces it lifts the finger there. Any thread.
class LastTouchPoint {
public:
    // A coordinate beyond the touch space counts as its edge.
    void record(std::uint32_t x, std::uint32_t y) {
        packed_.store(known | (std::uint64_t(std::min(x, 0xFFFFu)) << 16) | std::min(y, 0xFFFFu),
                      std::memory_order_relaxed);
    }
    // None until a touch has gone out.
    std::optional<PhoneTouchPoint> get() const {
        const std::uint64_t value = packed_.load(std::memory_order_relaxed);
        if (!(value & known)) return std::nullopt;
        return PhoneTouchPoint{static_cast<std::uint16_t>(value >> 16), static_cast<std::uint16_t>(value)};
    }

private:
    static constexpr std::uint64_t known = std::uint64_t(1) << 32;
    // One word, so that x and y are always read as one point.
    std::atomic<std::uint64_t> packed_{0};
};

}  // namespace tessaray
