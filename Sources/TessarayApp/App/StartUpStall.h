#pragma once

#include <string_view>

namespace tessaray {

// A test hook for the start-up's quit: when TESSARAY_STARTUP_STALL names `step`, the calling
// thread writes "Tessaray: stalled at start-up step <step>" to standard error and then waits for
// good, as a start-up that waits on something that never answers would. The steps, in order:
// "display" (Qt's platform set-up), "opengl", "desktop" (the buses), "services" (the stores and
// neighbours), "controller", "launch" (the controller's launch).
void startUpStep(std::string_view step);

}  // namespace tessaray
