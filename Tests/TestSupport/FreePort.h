#pragma once

namespace tessaray::testing {

// A loopback TCP port, free now and kept from every other test process while this one lives,
// for a program the test starts to listen on.
int freeLoopbackPort();
// A port P such that P and P + 1 are both free and kept so: an application's API port, whose
// engine listens on the next one.
int freeLoopbackPortPair();

}  // namespace tessaray::testing
