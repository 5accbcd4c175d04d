/*
 * Checks how the engine's settings are derived from environment variables. Each test hands
 * fromEnvironment a lookup function in place of the real environment, so the cases neither depend
 * on the process's variables nor change them. Paths fall back to a per-user private folder, and
 * numbers are parsed strictly and then moved into their bounds. What happens to a bad value
 * depends on the setting: a malformed number throws ConfigurationError, a malformed touch point is
 * ignored, and an unknown word leaves a switch at its default.
 */
#include <gtest/gtest.h>

#include <map>

#include "engine_config.h"

namespace tessaray_engine {
namespace {

// The lambda owns the map, so the lookup may outlive the call. A missing name answers nullopt
// while an empty value answers "", and the settings treat the two differently.
EnvironmentLookup table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(EngineConfig, DefaultsWithoutAnyVariable) {
  // The second argument ends up in the default folder's name: 1000 gives /tmp/tessaray-1000.
  const EngineConfig config = EngineConfig::fromEnvironment(table({}), 1000);
  EXPECT_EQ(config.hidSocketPath, "/tmp/tessaray-1000/tessaray_hid.sock");
  EXPECT_EQ(config.hid.pending, 64u);
  EXPECT_EQ(config.hid.touch, 8u);
  EXPECT_EQ(config.hid.drainSeconds, 2.0);
  EXPECT_EQ(config.hid.jobSeconds, 5.0);
  EXPECT_EQ(config.videoSocketPath, "/tmp/tessaray-1000/tessaray_video.sock");
  EXPECT_EQ(config.videoShmPath, "/tmp/tessaray-1000/tessaray_video.shm");
  EXPECT_EQ(config.rakoCredits, 2);
  EXPECT_EQ(config.rakoSlots, 4);
  EXPECT_TRUE(config.directHandOff);
  EXPECT_TRUE(config.rtcpFeedbackPatch);
  EXPECT_EQ(config.sessionFilePath, "/tmp/tessaray-1000/tessaray_rsd.json");
  EXPECT_EQ(config.privateFolder, "/tmp/tessaray-1000");
  // The framebuffer paths have a reader of their own and do not lie in the private folder by
  // default.
  const FramebufferPaths framebuffer = FramebufferPaths::fromEnvironment(table({}));
  EXPECT_EQ(framebuffer.path, "/tmp/tessaray_zero.fb");
  EXPECT_EQ(framebuffer.metaPath, "/tmp/tessaray_zero_shm.json");
}

TEST(EngineConfig, PathsComeFromTheirVariables) {
  const auto lookup = table({{"TESSARAY_HID_SOCK", "/run/a/hid.sock"},
                             {"TESSARAY_VIDEO_SOCK", "/run/a/video.sock"},
                             {"TESSARAY_VIDEO_SHM", "/run/a/video.shm"},
                             {"TESSARAY_RSD_PATH", "/run/a/rsd.json"},
                             {"TESSARAY_FB_PATH", "/run/a/fb"},
                             {"TESSARAY_SHM_META", "/run/a/meta.json"}});
  const EngineConfig config = EngineConfig::fromEnvironment(lookup);
  EXPECT_EQ(config.hidSocketPath, "/run/a/hid.sock");
  EXPECT_EQ(config.videoSocketPath, "/run/a/video.sock");
  EXPECT_EQ(config.videoShmPath, "/run/a/video.shm");
  EXPECT_EQ(config.sessionFilePath, "/run/a/rsd.json");
  // Nothing goes into the private folder, so the engine neither makes nor checks it.
  EXPECT_EQ(config.privateFolder, std::nullopt);
  const FramebufferPaths framebuffer = FramebufferPaths::fromEnvironment(lookup);
  EXPECT_EQ(framebuffer.path, "/run/a/fb");
  EXPECT_EQ(framebuffer.metaPath, "/run/a/meta.json");
}

// The trailing slash of the variable must not be doubled in the result. One path is set elsewhere,
// but the others still default into the folder, so it is still needed.
TEST(EngineConfig, DefaultPathsLieInTheRuntimeFolderOfXdgRuntimeDir) {
  const EngineConfig config =
      EngineConfig::fromEnvironment(table({{"XDG_RUNTIME_DIR", "/run/user/1000/"}, {"TESSARAY_HID_SOCK", "/x/h"}}), 1000);
  EXPECT_EQ(config.hidSocketPath, "/x/h");
  EXPECT_EQ(config.videoSocketPath, "/run/user/1000/tessaray/tessaray_video.sock");
  EXPECT_EQ(config.privateFolder, "/run/user/1000/tessaray");
}

// The paths an application that is not the first names for its engine lie in the private folder,
// which the engine then makes or checks as for its defaults.
TEST(EngineConfig, APathNamedInTheRuntimeFolderNeedsItToo) {
  const EngineConfig config = EngineConfig::fromEnvironment(
      table({{"XDG_RUNTIME_DIR", "/run/user/1000"},
             {"TESSARAY_HID_SOCK", "/run/user/1000/tessaray/tessaray_hid-2.sock"},
             {"TESSARAY_VIDEO_SOCK", "/x/video.sock"},
             {"TESSARAY_VIDEO_SHM", "/x/video.shm"},
             {"TESSARAY_RSD_PATH", "/x/rsd.json"}}),
      1000);
  // A single path inside the folder is enough to require it, even one given explicitly.
  EXPECT_EQ(config.privateFolder, "/run/user/1000/tessaray");
}

// A number below its floor is raised, not refused: pending to 8, touch to 2, credits to 1 and
// seconds to 0.05. Slots must exceed credits by at least one, so 5 credits raise the default of 4
// slots to 6, and 1 slot with the default 2 credits becomes 3. Surrounding blanks and one leading
// sign are accepted.
TEST(EngineConfig, NumbersAreParsedThenRaisedToTheirBounds) {
  const struct {
    std::map<std::string, std::string> variables;
    std::size_t pending, touch;
    double drain, job;
    long long credits, slots;
  } cases[] = {
      {{{"TESSARAY_HID_PENDING", "3"}}, 8, 8, 2.0, 5.0, 2, 4},
      {{{"TESSARAY_HID_PENDING", " 100 "}, {"TESSARAY_HID_TOUCH", "-5"}}, 100, 2, 2.0, 5.0, 2, 4},
      {{{"TESSARAY_HID_TOUCH", "+3"}}, 64, 3, 2.0, 5.0, 2, 4},
      {{{"TESSARAY_HID_DRAIN_S", "0"}, {"TESSARAY_HID_JOB_S", "0.25"}}, 64, 8, 0.05, 0.25, 2, 4},
      {{{"TESSARAY_HID_DRAIN_S", "1e1"}, {"TESSARAY_HID_JOB_S", "-3"}}, 64, 8, 10.0, 0.05, 2, 4},
      {{{"TESSARAY_RAKO_CREDITS", "5"}}, 64, 8, 2.0, 5.0, 5, 6},
      {{{"TESSARAY_RAKO_CREDITS", "0"}}, 64, 8, 2.0, 5.0, 1, 4},
      {{{"TESSARAY_RAKO_CREDITS", "3"}, {"TESSARAY_RAKO_SLOTS", "10"}}, 64, 8, 2.0, 5.0, 3, 10},
      {{{"TESSARAY_RAKO_SLOTS", "1"}}, 64, 8, 2.0, 5.0, 2, 3},
      // Seconds stay within what a timer can hold.
      {{{"TESSARAY_HID_JOB_S", "1e300"}}, 64, 8, 2.0, 1e6, 2, 4},
  };
  for (const auto& c : cases) {
    const EngineConfig config = EngineConfig::fromEnvironment(table(c.variables));
    // Names only the first variable in the map's order, which is enough to tell the cases apart.
    const std::string label = c.variables.begin()->first + "=" + c.variables.begin()->second;
    EXPECT_EQ(config.hid.pending, c.pending) << label;
    EXPECT_EQ(config.hid.touch, c.touch) << label;
    EXPECT_DOUBLE_EQ(config.hid.drainSeconds, c.drain) << label;
    EXPECT_DOUBLE_EQ(config.hid.jobSeconds, c.job) << label;
    EXPECT_EQ(config.rakoCredits, c.credits) << label;
    EXPECT_EQ(config.rakoSlots, c.slots) << label;
  }
}

// A variable that is set but empty is an error, not the same as unset. Whole numbers must fit
// their type, and seconds must be finite: 1e999 overflows a double and throws, whereas 1e300 in
// the test above is a valid number and is cut to 1e6.
TEST(EngineConfig, AValueThatIsNotANumberEndsTheStart) {
  const std::pair<std::string, std::string> cases[] = {
      {"TESSARAY_HID_PENDING", "abc"},   {"TESSARAY_HID_PENDING", ""},       {"TESSARAY_HID_PENDING", "1.5"},
      {"TESSARAY_HID_TOUCH", "8x"},      {"TESSARAY_HID_TOUCH", "+-3"},      {"TESSARAY_RAKO_CREDITS", "0x10"},
      {"TESSARAY_RAKO_SLOTS", "99999999999"}, {"TESSARAY_HID_DRAIN_S", "fast"}, {"TESSARAY_HID_DRAIN_S", "inf"},
      {"TESSARAY_HID_JOB_S", "nan"},     {"TESSARAY_HID_JOB_S", "1,5"},      {"TESSARAY_HID_JOB_S", "1e999"},
  };
  for (const auto& [name, value] : cases) {
    try {
      EngineConfig::fromEnvironment(table({{name, value}}));
      // Reached only when nothing was thrown; ADD_FAILURE records that and lets the remaining
      // cases run.
      ADD_FAILURE() << name << "=" << value << " was accepted";
    } catch (const ConfigurationError& error) {
      // The message has to name the variable, so that the user knows which setting to correct.
      EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
    }
  }
}

// The application's last touch point: where a finger a lost engine left down is lifted. A bad
// value must not end the start (the phone would keep the finger), and never gives a wrong point.
TEST(EngineConfig, TheLastTouchPointIsTakenOnlyAsTwoCoordinatesInTouchUnits) {
  struct Case {
    const char* value;
    std::optional<std::pair<int, int>> point;
  };
  // Both coordinates must be plain digits from 0 to 65535, with blanks allowed around them. A
  // value out of range drops the whole point and is not clamped: 65536 is one too many, and
  // 000070000 is judged by its value, 70000, despite the leading zeros.
  const Case cases[] = {
      {"0,0", std::pair{0, 0}},
      {"65535,65535", std::pair{65535, 65535}},
      {" 16383 , 52428 ", std::pair{16383, 52428}},
      {"65536,10", std::nullopt},
      {"10,99999", std::nullopt},
      {"-1,10", std::nullopt},
      {"+5,10", std::nullopt},
      {"000070000,1", std::nullopt},
      {"12", std::nullopt},
      {"12,", std::nullopt},
      {",12", std::nullopt},
      {"1,2,3", std::nullopt},
      {"1.5,2", std::nullopt},
      {"0x10,2", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const EngineConfig config = EngineConfig::fromEnvironment(table({{"TESSARAY_LAST_TOUCH", c.value}}));
    // Stops the test when only one side holds a point, because the lines below dereference both.
    ASSERT_EQ(config.lastTouch.has_value(), c.point.has_value()) << c.value;
    if (!c.point) continue;
    EXPECT_EQ(config.lastTouch->x, c.point->first) << c.value;
    EXPECT_EQ(config.lastTouch->y, c.point->second) << c.value;
  }
  EXPECT_FALSE(EngineConfig::fromEnvironment(table({})).lastTouch);
}

// Only "0", "false" and "no" in lower case turn a switch off, after surrounding whitespace is
// trimmed. Anything else, including "off" and an empty value, leaves it on. Both switches get the
// same value to show that they share the rule.
TEST(EngineConfig, SwitchesAreOnUnlessTurnedOffByExactWords) {
  const std::pair<std::string, bool> cases[] = {
      {"0", false}, {"false", false}, {"no", false}, {" no\n", false}, {"1", true},
      {"", true},   {"off", true},    {"False", true}, {"NO", true},   {"yes", true},
  };
  for (const auto& [value, on] : cases) {
    const EngineConfig config =
        EngineConfig::fromEnvironment(table({{"TESSARAY_VT_DIRECT", value}, {"TESSARAY_RCTL", value}}));
    EXPECT_EQ(config.directHandOff, on) << "'" << value << "'";
    EXPECT_EQ(config.rtcpFeedbackPatch, on) << "'" << value << "'";
  }
}

// The opposite default to the switches above: unset, empty or unknown means off, and only "1",
// "true", "yes" and "on" in lower case count.
TEST(EngineConfig, VideoPublishingIsOnOnlyForExactWords) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true}, {"true", true}, {"yes", true}, {" on\t", true},
      {"0", false},          {"ON", false}, {"2", false}, {"", false},
  };
  for (const auto& [value, on] : cases) {
    // Written out instead of using table(), which has no way to hold an entry that is unset.
    const EngineConfig config = EngineConfig::fromEnvironment([&](std::string_view name) -> std::optional<std::string> {
      return name == "TESSARAY_NATIVE" ? value : std::nullopt;
    });
    EXPECT_EQ(config.videoPublishing, on) << "'" << value.value_or("(unset)") << "'";
  }
}

}  // namespace
}  // namespace tessaray_engine
