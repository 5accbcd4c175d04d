#pragma once

namespace tessaray::testing {

// A loopback TCP port that was free a moment ago, for a program the test starts to listen on.
int freeLoopbackPort();

}  // namespace tessaray::testing
