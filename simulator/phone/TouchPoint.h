#pragma once

#include <cstdint>

namespace phonesim {

// A point in portrait touch space: 0..65535 on both axes, (0,0) top left, whatever the frame size.
struct TouchPoint {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const TouchPoint&, const TouchPoint&) = default;
};

}  // namespace phonesim
