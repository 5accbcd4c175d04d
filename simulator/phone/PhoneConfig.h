#pragma once

#include <cstdint>

#include "KeyboardLayout.h"

namespace phonesim {

struct PhoneConfig {
  int width = 390;   // frame size in pixels, portrait
  int height = 844;
  KeyboardLayout layout = KeyboardLayout::us;
  std::string heldClock = {};  // PhoneState::heldClock
  // Time from a launch (or an icon tap) until the app is in front.
  std::uint64_t launchDelayNs = 300'000'000;
};

}  // namespace phonesim
