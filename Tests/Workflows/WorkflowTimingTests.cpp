/*
 * Pins the arithmetic that turns a round trip into playback waits, settle times and normalized
 * gaps. The round trip comes from the shared latency provider when its figures are usable,
 * otherwise from the caller's fallback. ProviderScope clears the provider on exit, so one test's
 * figures do not reach the next.
 */
#include "TessarayApp/Workflows/WorkflowTiming.h"
#include "WorkflowTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace tessaray {
namespace {

using testing::ProviderScope;

TEST(WorkflowTiming, WithoutProviderTheFallbackDecides) {
    EXPECT_EQ(WorkflowTiming::roundTripMilliseconds(90), 90);
    EXPECT_EQ(WorkflowTiming::roundTripMilliseconds(std::nullopt), 0);
    EXPECT_EQ(WorkflowTiming::roundTripMilliseconds(-5), 0);
    EXPECT_EQ(WorkflowTiming::playbackWait(500, 90), 455);
    EXPECT_EQ(WorkflowTiming::postTapSettle(90), 170);
    EXPECT_EQ(WorkflowTiming::postButtonSettle(90), 150);
    // Half the round trip, 45, exceeds the gap of 30, so the result stops at 0 instead of -15.
    EXPECT_EQ(WorkflowTiming::normalizeRecordedGap(30, 90), 0);
    EXPECT_EQ(WorkflowTiming::normalizeRecordedGap(100, 37), 82);  // half of an odd 37 is 18
}

TEST(WorkflowTiming, TheLiveFigureWinsOverTheFallback) {
    const ProviderScope provider(12.7, 33.9);
    EXPECT_EQ(WorkflowTiming::roundTripMilliseconds(500), 33);
    // The sum that gives 170 for a trip of 90 would give 80 + 33 = 113 here, so 120 is the lower
    // bound.
    EXPECT_EQ(WorkflowTiming::postTapSettle(std::nullopt), 120);
    EXPECT_EQ(WorkflowTiming::postButtonSettle(std::nullopt), 100);
    EXPECT_EQ(WorkflowTiming::playbackWait(100, std::nullopt), 84);
}

TEST(WorkflowTiming, FiguresThatGiveNoLiveRoundTrip) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double p50;
        double p95;
    };
    // 0.6 truncates to 0, and one non-finite figure rules out the pair even beside a usable 10.
    for (const Case c : {Case{0.4, 0.6}, Case{-20, -1}, Case{nan, 50}, Case{10, infinity}, Case{-infinity, nan}}) {
        const ProviderScope provider(c.p50, c.p95);
        EXPECT_EQ(WorkflowTiming::roundTripMilliseconds(-5), 0) << c.p50 << " " << c.p95;
        EXPECT_EQ(WorkflowTiming::roundTripMilliseconds(70), 70) << c.p50 << " " << c.p95;
    }
    // A huge finite figure is bounded rather than cast out of range.
    const ProviderScope huge(1e300, 0);
    EXPECT_GT(WorkflowTiming::postTapSettle(std::nullopt), 120);
}

TEST(WorkflowTiming, HugeFallbacksSaturate) {
    const auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(WorkflowTiming::postTapSettle(max), max);
    EXPECT_EQ(WorkflowTiming::postButtonSettle(max), max);
    // The wait bottoms out at 40, and subtracting from the minimum must not wrap.
    EXPECT_EQ(WorkflowTiming::playbackWait(std::numeric_limits<std::int64_t>::min(), max), 40);
    EXPECT_EQ(WorkflowTiming::normalizeRecordedGap(max, max), max - max / 2);
}

TEST(WorkflowTiming, EveryCallReadsTheProviderAfresh) {
    double figure = 10;
    // Captured by reference, so the later assignment reaches the installed provider.
    const ProviderScope provider([&figure] { return WorkflowTiming::Latency{figure, 0}; });
    EXPECT_EQ(WorkflowTiming::roundTripMilliseconds(std::nullopt), 10);
    figure = 250;
    EXPECT_EQ(WorkflowTiming::roundTripMilliseconds(std::nullopt), 250);
}

}  // namespace
}  // namespace tessaray
