/*
 * Checks the sliding window of latency samples by filling it through add() and comparing what
 * snapshot() returns with values worked out by hand. The samples are chosen so that a sorted
 * position can be read straight from the reported percentile. Other cases cover the empty window,
 * the smallest capacity, eviction by age, NaN input and use from several threads at once.
 */
#include "DezuzOro/LatencyWindow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

// Adds 1, 2, ..., count in a shuffled order, so the sorted window is s[i] = i + 1.
void addShuffled(LatencyWindow& window, int count) {
    // The + 1 moves the remainders 0...count - 1 to 1...count: count = 3 gives the order 1, 3, 2.
    // The product stays within int for the largest count used, 511 * 7919 = 4046609.
    for (int i = 0; i < count; ++i) window.add(static_cast<double>((i * 7919) % count + 1));
}

TEST(LatencyWindowTest, EmptyWindowReportsZeros) {
    const auto snapshot = LatencyWindow(512).snapshot();
    EXPECT_EQ(snapshot.p50Ms, 0);
    EXPECT_EQ(snapshot.p95Ms, 0);
    EXPECT_EQ(snapshot.count, 0u);
}

TEST(LatencyWindowTest, PercentileIndexes) {
    struct Case {
        int n;
        // n / 2 rounded down: 20 and 21 both give 10.
        std::size_t p50Index;
        // floor((n - 1) * 0.95): 20 gives floor(18.05) = 18, 512 gives floor(485.45) = 485.
        std::size_t p95Index;
    };
    // 7919 is prime, so (i * 7919) % n visits every value once for these n.
    for (const Case c : {Case{1, 0, 0}, Case{2, 1, 0}, Case{3, 1, 1}, Case{20, 10, 18}, Case{21, 10, 19},
                         Case{100, 50, 94}, Case{512, 256, 485}}) {
        LatencyWindow window(512);
        addShuffled(window, c.n);
        const auto snapshot = window.snapshot();
        EXPECT_EQ(snapshot.count, static_cast<std::size_t>(c.n)) << "n=" << c.n;
        EXPECT_EQ(snapshot.p50Ms, static_cast<double>(c.p50Index + 1)) << "n=" << c.n;
        EXPECT_EQ(snapshot.p95Ms, static_cast<double>(c.p95Index + 1)) << "n=" << c.n;
    }
}

// p50 reads s[2 / 2] = s[1], while p95 reads s[floor(1 * 0.95)] = s[0], the smaller sample.
TEST(LatencyWindowTest, TwoSamplesPutP95BelowP50) {
    LatencyWindow window(512);
    window.add(10);
    window.add(20);
    const auto snapshot = window.snapshot();
    EXPECT_EQ(snapshot.p50Ms, 20);
    EXPECT_EQ(snapshot.p95Ms, 10);
}

TEST(LatencyWindowTest, CapacityHasAFloorOf32) {
    struct Case {
        std::ptrdiff_t capacity;
        std::size_t kept;
    };
    for (const Case c : {Case{-1, 32}, Case{0, 32}, Case{10, 32}, Case{32, 32}, Case{33, 33}, Case{512, 512}}) {
        LatencyWindow window(c.capacity);
        // The 50 extra additions overfill the window, so the count shows what it retains and not
        // how much was added.
        for (std::size_t i = 0; i < c.kept + 50; ++i) window.add(1);
        EXPECT_EQ(window.snapshot().count, c.kept) << "capacity " << c.capacity;
    }
}

TEST(LatencyWindowTest, OldestSampleLeavesFirst) {
    LatencyWindow window(512);
    // 256 old samples of 1000, then 256 of 1: the sorted middle s[256] is the first 1000.
    for (int i = 0; i < 256; ++i) window.add(1000);
    for (int i = 0; i < 256; ++i) window.add(1);
    EXPECT_EQ(window.snapshot().p50Ms, 1000);
    // The 513th addition pushes out one 1000, so a 1 moves into the middle.
    window.add(1);
    // Now 257 ones come before 255 samples of 1000, so s[256] is 1 while s[485] is still 1000.
    const auto snapshot = window.snapshot();
    EXPECT_EQ(snapshot.count, 512u);
    EXPECT_EQ(snapshot.p50Ms, 1);
    EXPECT_EQ(snapshot.p95Ms, 1000);

    // Wrapping around several times keeps exactly the newest samples.
    LatencyWindow wrapped(32);
    for (int i = 1; i <= 100; ++i) wrapped.add(i);
    const auto last = wrapped.snapshot();
    EXPECT_EQ(last.count, 32u);
    EXPECT_EQ(last.p50Ms, 85);  // the newest 32 are 69...100; s[16]
    EXPECT_EQ(last.p95Ms, 98);  // s[floor(31 * 0.95)] = s[29]
}

TEST(LatencyWindowTest, NaNIsNotASample) {
    LatencyWindow window(32);
    window.add(std::nan(""));
    window.add(3);
    const auto snapshot = window.snapshot();
    EXPECT_EQ(snapshot.count, 1u);
    EXPECT_EQ(snapshot.p50Ms, 3);
}

TEST(LatencyWindowTest, ProducersAndReadersOnSeveralThreads) {
    LatencyWindow window(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&window] {
            for (int i = 0; i < 2000; ++i) window.add(static_cast<double>(i % 100));
        });
    threads.emplace_back([&window] {
        for (int i = 0; i < 500; ++i) {
            const auto snapshot = window.snapshot();
            ASSERT_LE(snapshot.count, 64u);
            // The producers add 0...99, and a snapshot taken before the first addition reports 0,
            // so 100 is out of reach.
            ASSERT_LT(snapshot.p95Ms, 100);
        }
    });
    // The threads hold a reference to the window, so they must end before it does. Their 8000
    // additions also have to be finished for the count to be exactly 64.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(window.snapshot().count, 64u);
}

}  // namespace
}  // namespace tessaray
