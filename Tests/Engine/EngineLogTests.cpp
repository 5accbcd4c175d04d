/*
 * Checks the log's line format, its level threshold and the counter that thins out repeated
 * events. Times are passed in as values, so no test sleeps. Sink and threshold are global to the
 * process, so the test that changes them puts them back before it ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "engine_log.h"

namespace tessaray_engine {
namespace {

TEST(EngineLog, LineIsLocalTimeWithMillisecondsLevelAndMessage) {
  // A fixed zone so that the local time is known.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2026-12-15 23:06:42.007 UTC
  const long long stamp = 1797376002007LL;
  // The milliseconds are padded to three digits, so 7 ms is written as 007 after a comma.
  EXPECT_EQ(engine_log::formatLine(stamp, LogLevel::info, "Tunnel up (USB)"),
            "2026-12-15 23:06:42,007 INFO Tunnel up (USB)\n");
  EXPECT_EQ(engine_log::formatLine(stamp, LogLevel::warning, "x"), "2026-12-15 23:06:42,007 WARNING x\n");
}

TEST(EngineLog, ThresholdDropsDebugUnlessVerbose) {
  std::vector<std::pair<LogLevel, std::string>> lines;
  engine_log::setSink([&](LogLevel level, std::string_view message) { lines.emplace_back(level, message); });
  engine_log::setThreshold(LogLevel::info);
  engine_log::debug("hidden");
  engine_log::info("shown");
  engine_log::setThreshold(LogLevel::debug);
  engine_log::debug("now shown");
  engine_log::setThreshold(LogLevel::info);
  // The sink refers to the local vector, so it must be removed before the test returns.
  engine_log::setSink({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].second, "shown");
  EXPECT_EQ(lines[1], (std::pair<LogLevel, std::string>{LogLevel::debug, "now shown"}));
}

TEST(EngineLog, ThrottledCountSpeaksAtTheFirstEventThenOncePerIntervalWithTheCount) {
  using namespace std::chrono_literals;
  engine_log::ThrottledCount drops(1s);
  const auto start = std::chrono::steady_clock::time_point{} + 100s;
  const struct {
    std::chrono::milliseconds at;
    // The count to report, or 0 for silence. The events at 10, 500 and 999 ms are held back, so
    // the one at 1000 ms reports 4, itself included; the one at 3000 ms reports itself and the one
    // at 1500 ms.
    long long answer;
  } events[] = {{0ms, 1}, {10ms, 0}, {500ms, 0}, {999ms, 0}, {1000ms, 4}, {1500ms, 0}, {3000ms, 2}};
  for (const auto& event : events) {
    EXPECT_EQ(drops.add(1, start + event.at), event.answer) << event.at.count();
  }
  // Only 100 ms after the last report, so both events are held; flush then hands them out once and
  // leaves nothing.
  EXPECT_EQ(drops.add(2, start + 3100ms), 0);
  EXPECT_EQ(drops.flush(), 2);
  EXPECT_EQ(drops.flush(), 0);
}

}  // namespace
}  // namespace tessaray_engine
