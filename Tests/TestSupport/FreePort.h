#pragma once

namespace tessaray::testing {

// A loopback TCP port that was free a moment ago, for a program the test starts to listen on.
int freeLoopbackPort();
// A port P such that P and P + 1 were both free a moment ago: an application's API port, whose
// engine listens on the next one.
int freeLoopbackPortPair();

}  // namespace tessaray::testing
