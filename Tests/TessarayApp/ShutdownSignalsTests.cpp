#include "TessarayApp/App/ShutdownSignals.h"

#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

namespace tessaray {
namespace {

// A quit asked for while the application is still being set up (its event loop not yet
// listening) is neither lost nor the end of the process: it waits, and the loop gets it. Every
// signal after that arrives as well.
TEST(ShutdownSignals, ASignalBeforeTheLoopListensWaitsForIt) {
    ShutdownSignals signals;
    ASSERT_EQ(::raise(SIGTERM), 0);
    int calls = 0;
    signals.listen([&calls] { ++calls; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 5000));
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 2; }, 5000));
}

}  // namespace
}  // namespace tessaray
