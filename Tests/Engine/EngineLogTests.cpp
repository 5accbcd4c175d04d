#include <gtest/gtest.h>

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
  engine_log::setSink({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].second, "shown");
  EXPECT_EQ(lines[1], (std::pair<LogLevel, std::string>{LogLevel::debug, "now shown"}));
}

}  // namespace
}  // namespace tessaray_engine
