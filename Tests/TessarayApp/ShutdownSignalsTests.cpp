#include "TessarayApp/App/ShutdownSignals.h"

#include "Support/StderrLine.h"

#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

// A quit asked for while the application is still being set up (its event loop not yet
// listening) is neither lost nor the end of the process: it waits, and the loop gets it. Every
// signal after that arrives as well.
TEST(ShutdownSignals, ASignalBeforeTheLoopListensWaitsForIt) {
    // Time enough for any machine: this start-up is not stuck.
    ShutdownSignals signals(std::chrono::hours(1));
    ASSERT_EQ(::raise(SIGTERM), 0);
    int calls = 0;
    signals.listen([&calls] { ++calls; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 5000));
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 2; }, 5000));
}

// A start-up stuck where no signal reaches it (here a thread that never returns to any loop) is
// ended by the signal's own action once the limit has passed, after the cleanup it was given; a
// signal once the start-up is over is left to the loop, however long it takes.
TEST(ShutdownSignals, ASignalDuringAStuckStartUpEndsTheProcessAndOneAfterItDoesNot) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        EXPECT_EXIT(
            {
                ShutdownSignals signals(100ms);
                signals.beforeEndingAtOnce([] { writeStderrLine("cleaned up"); });
                ::raise(number);
                for (;;) std::this_thread::sleep_for(1h);
            },
            ::testing::KilledBySignal(number),
            "the start-up did not end within 100 ms of the signal to quit; ending now\ncleaned up\n");
    }
    EXPECT_EXIT(
        {
            ShutdownSignals signals(100ms);
            signals.beforeEndingAtOnce([] { writeStderrLine("cleaned up"); });
            signals.startUpEnded();
            ::raise(SIGTERM);
            std::this_thread::sleep_for(1s);
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace tessaray
