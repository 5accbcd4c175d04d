/*
 * Checks the rules that decide whether an engine frame is drawn or only acknowledged, how the
 * status line is worded and how often it may be written. The choice depends on the age of the last
 * capture frame, and the status tick on the time since the last one granted. Both read a virtual
 * clock that the tests move by hand, so limits can be tried to the nanosecond without waiting. The
 * last test adds real threads, to show that a tick is never granted twice.
 */
#include "TessarayApp/Mirror/FrameRouter.h"

#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <limits>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using Route = FrameRouter::EngineRoute;

// The limit is exclusive: an age of 1,999,999,999 ns is still fresh, 2,000,000,000 ns is not.
// Without any capture frame the engine's frames are drawn.
TEST(FrameRouterTest, EngineFramesAreOnlyAcknowledgedWhileTheCaptureIsFresh) {
    struct Case {
        const char* name;
        bool captured;
        // Nanoseconds from the capture frame to the engine frame.
        std::uint64_t age;
        Route expected;
    };
    const std::vector<Case> cases{
        {"no capture frame yet", false, 0, Route::draw},
        {"capture frame just now", true, 0, Route::acknowledgeNow},
        {"capture frame 1 s old", true, 1'000'000'000, Route::acknowledgeNow},
        {"last fresh nanosecond", true, 1'999'999'999, Route::acknowledgeNow},
        {"2 s old: stalled", true, 2'000'000'000, Route::draw},
        {"long stalled", true, 600'000'000'000, Route::draw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts above zero because a capture stamp of 0 means that no frame has come.
        VirtualClock clock(5'000'000'000);
        FrameRouter router(clock);
        if (c.captured) router.noteCaptureFrame();
        clock.advance(Nanoseconds(c.age));
        EXPECT_EQ(router.routeEngineFrame(), c.expected);
        // The static check, given the router's own stamp, must agree with the route chosen, also
        // when no capture frame was noted.
        EXPECT_EQ(FrameRouter::isFresh(router.lastCaptureNs(), clock.now()), c.expected == Route::acknowledgeNow);
    }
}

TEST(FrameRouterTest, FreshnessOfRawStamps) {
    // 0 is "no capture frame", whatever the time.
    EXPECT_FALSE(FrameRouter::isFresh(0, 0));
    EXPECT_FALSE(FrameRouter::isFresh(0, 1'000));
    // A stamp read a moment after `now` on another thread does not wrap round to "stale".
    EXPECT_TRUE(FrameRouter::isFresh(10'000, 9'999));
    // A stamp of 1 makes the age one less than the time: 1,999,999,999 ns here, and exactly the 2
    // s limit on the next line.
    EXPECT_TRUE(FrameRouter::isFresh(1, 2'000'000'000));
    EXPECT_FALSE(FrameRouter::isFresh(1, 2'000'000'001));
}

TEST(FrameRouterTest, ARecoveredCaptureTakesPriorityAgain) {
    VirtualClock clock;
    FrameRouter router(clock);
    router.noteCaptureFrame();
    clock.advance(3s);
    EXPECT_EQ(router.routeEngineFrame(), Route::draw);
    // One new capture frame is enough: it replaces the old stamp, and having stalled before leaves
    // no trace in the routing.
    router.noteCaptureFrame();
    EXPECT_EQ(router.lastCaptureNs(), clock.now());
    EXPECT_EQ(router.routeEngineFrame(), Route::acknowledgeNow);
}

// Both figures are rounded to whole numbers. NaN, the infinities and a value as large as 1e300
// read 0, while 9e18, just under the signed 64-bit limit of about 9.22e18, is written out in full.
TEST(FrameRouterTest, StatusLineFormat) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double fps;
        const char* codec;
        double p95;
        const char* detail;
        const char* expected;
    };
    // The separators are U+00B7 MIDDLE DOT, spelled out as UTF-8 bytes here.
    const std::vector<Case> cases{
        {60, "coremediaio", 12, "in 60", "60 fps \xC2\xB7 coremediaio \xC2\xB7 p95 12ms \xC2\xB7 in 60"},
        {59.6, "rako3", 12.4, "zero-copy", "60 fps \xC2\xB7 rako3 \xC2\xB7 p95 12ms \xC2\xB7 zero-copy"},
        // printf's rounding: halves go to the even neighbour.
        {0.5, "rako3", 2.5, "upload", "0 fps \xC2\xB7 rako3 \xC2\xB7 p95 2ms \xC2\xB7 upload"},
        {1.5, "rako3", 3.5, "upload", "2 fps \xC2\xB7 rako3 \xC2\xB7 p95 4ms \xC2\xB7 upload"},
        {nan, "rako3", inf, "upload", "0 fps \xC2\xB7 rako3 \xC2\xB7 p95 0ms \xC2\xB7 upload"},
        {-inf, "rako3", 1e300, "upload", "0 fps \xC2\xB7 rako3 \xC2\xB7 p95 0ms \xC2\xB7 upload"},
        // The largest figures still shown digit by digit.
        {9e18, "rako3", 0, "upload", "9000000000000000000 fps \xC2\xB7 rako3 \xC2\xB7 p95 0ms \xC2\xB7 upload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(FrameRouter::statusLine(c.fps, c.codec, c.p95, c.detail), c.expected);
    }
}

// The capture rate follows the same pattern as the status line: 29.97 rounds to 30, and NaN reads
// 0.
TEST(FrameRouterTest, CaptureDetail) {
    EXPECT_EQ(FrameRouter::captureDetail(60), "in 60");
    EXPECT_EQ(FrameRouter::captureDetail(29.97), "in 30");
    EXPECT_EQ(FrameRouter::captureDetail(0), "in 0");
    EXPECT_EQ(FrameRouter::captureDetail(std::numeric_limits<double>::quiet_NaN()), "in 0");
}

TEST(FrameRouterTest, StatusIsWrittenAtMostEveryQuarterSecond) {
    VirtualClock clock;
    FrameRouter router(clock);
    std::vector<std::uint64_t> writes;
    // Frames every 0.1 s for 3 s.
    for (int frame = 0; frame <= 30; ++frame) {
        // Frames come 100 ms apart, so with a quarter-second interval those 100 and 200 ms after a
        // write are refused and the one at 300 ms writes. That is where the upper bound on the gap
        // comes from.
        if (router.takeStatusTick()) writes.push_back(clock.now());
        clock.advance(100ms);
    }
    // Stops the test here when nothing was written, because front() on an empty vector is
    // undefined.
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), 1'000'000'000u) << "the first frame writes at once";
    for (std::size_t i = 1; i < writes.size(); ++i) {
        const std::uint64_t gap = writes[i] - writes[i - 1];
        EXPECT_GE(gap, FrameRouter::statusIntervalNs);
        EXPECT_LE(gap, 300'000'000u) << "the first frame past the interval writes";
    }
}

TEST(FrameRouterTest, StatusIntervalBoundary) {
    VirtualClock clock;
    FrameRouter router(clock);
    EXPECT_TRUE(router.takeStatusTick());
    clock.advance(Nanoseconds(FrameRouter::statusIntervalNs - 1));
    // A refused call must not restart the interval; if it did, the call 1 ns later would be
    // refused as well.
    EXPECT_FALSE(router.takeStatusTick());
    clock.advance(1ns);
    EXPECT_TRUE(router.takeStatusTick());
    // The granted tick is used up at once, so a second call at the same instant gets nothing.
    EXPECT_FALSE(router.takeStatusTick());
}

TEST(FrameRouterTest, TwoThreadsRacingForTheStatusTickHaveOneWinnerPerInterval) {
    constexpr int intervals = 2000;
    VirtualClock clock;
    FrameRouter router(clock);
    // Each thread writes only its own bool of a pair. These are separate memory locations, so no
    // lock is needed.
    std::vector<std::array<bool, 2>> won(intervals);
    // Each interval: both threads start together and call once; once both are done, the clock
    // moves on by a whole interval (two barrier phases of half an interval each).
    std::barrier sync(2, [&clock]() noexcept { clock.advance(Nanoseconds(FrameRouter::statusIntervalNs / 2)); });
    auto racer = [&](int index) {
        for (int interval = 0; interval < intervals; ++interval) {
            // The barrier moves the clock while both threads are held in it, so neither can be
            // inside takeStatusTick when the time changes.
            sync.arrive_and_wait();
            won[interval][index] = router.takeStatusTick();
            // Completes only after both calls are done. The half interval added here and the half
            // at the start of the next round put the next pair of calls one whole interval later.
            sync.arrive_and_wait();
        }
    };
    std::thread first(racer, 0);
    std::thread second(racer, 1);
    first.join();
    second.join();
    // Read only after both joins, which make the threads' writes visible here. Unequal values mean
    // exactly one winner: the check fails if both won and also if neither did.
    for (int interval = 0; interval < intervals; ++interval)
        ASSERT_NE(won[interval][0], won[interval][1]) << "interval " << interval;
}

}  // namespace
}  // namespace tessaray
