#pragma once

#include <cstdint>
#include <string>

namespace phonesim {

// One application-state notification. Every change of the front app fires two, in this order:
// the app that left the front ("Background Running", state 4), then the app that came to the
// front ("Foreground Running", state 8). The home screen is the app com.apple.springboard
// named "SpringBoard".
struct AppStateEvent {
  static constexpr int foregroundState = 8;
  static constexpr int backgroundState = 4;

  std::string bundleIdentifier;
  std::string appName;
  std::string stateDescription;  // "Foreground Running" or "Background Running"
  int state = 0;                 // foregroundState or backgroundState
  std::uint64_t timeNs = 0;      // the nowNs of the call that made the change
};

}  // namespace phonesim
