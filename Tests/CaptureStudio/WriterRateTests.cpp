#include "TessarayApp/CaptureStudio/WriterRate.h"

#include <gtest/gtest.h>

namespace tessaray::testing {
namespace {

// The speed is measured once, on a thread of its own, and kept for every recording after.
TEST(WriterRateTest, TheWriterIsMeasuredOnceAndKept) {
    WriterRate rate;
    const auto measured = rate.speed();
    ASSERT_TRUE(measured);
    EXPECT_GT(measured->secondsPerPixel, 0);
    EXPECT_GE(measured->secondsPerPicture, 0);
    EXPECT_EQ(rate.speed(), measured);
}

// An owner that goes stops the measurement: one stopped before its first counted picture has
// measured nothing.
TEST(WriterRateTest, AStoppedMeasurementMeasuresNothing) {
    const std::atomic<bool> stop{true};
    EXPECT_EQ(WriterRate::measure(stop), std::nullopt);
    WriterRate going;
}

}  // namespace
}  // namespace tessaray::testing
