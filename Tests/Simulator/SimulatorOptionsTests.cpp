/*
 * Checks how SimulatorOptions::parse turns a command line and an optional environment value into
 * options, a help request or an error text, and how DeviceList::parse reads a device spec. Both
 * inputs are passed in directly, so the environment of the test run has no part in the results.
 * The spec syntax is tested on its own and also through the --devices option, so a change to it
 * shows up in both places.
 */
#include <gtest/gtest.h>

#include "DeviceList.h"
#include "SimulatorOptions.h"

namespace simtest {
namespace {

using phonesim::DeviceList;
using phonesim::SimulatorOptions;

TEST(SimulatorOptions, DefaultsAndValues) {
  auto defaults = SimulatorOptions::parse({}, std::nullopt);
  ASSERT_TRUE(defaults.options);
  EXPECT_EQ(defaults.options->usbmuxdSocket, "/var/run/usbmuxd");
  EXPECT_EQ(defaults.options->devices.entries().size(), 2u);
  EXPECT_TRUE(defaults.options->controlSocket.empty());
  EXPECT_TRUE(defaults.options->frameStamp);
  EXPECT_TRUE(defaults.options->keyboardFile.empty());
  EXPECT_TRUE(defaults.options->clipboardDisplay.empty());
  EXPECT_TRUE(defaults.options->clock.empty());

  // Mixes the two spellings of a value, as the next argument and after an equals sign.
  auto parsed = SimulatorOptions::parse({"--width", "200", "--height=300", "--fps", "15", "--keyboard", "de",
                                         "--max-seconds", "2.5", "--udid", "X1", "--devices", "network:int", "--frame-stamp", "off",
                                         "--keyboard-file", "/run/x/layout", "--clipboard-display", ":7", "--clock", "23:59"},
                                        std::nullopt);
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->width, 200);
  EXPECT_EQ(parsed.options->height, 300);
  EXPECT_EQ(parsed.options->fps, 15);
  EXPECT_EQ(parsed.options->keyboard, phonesim::KeyboardLayout::de);
  EXPECT_DOUBLE_EQ(parsed.options->maxSeconds, 2.5);
  EXPECT_EQ(parsed.options->udid, "X1");
  EXPECT_FALSE(parsed.options->frameStamp);
  EXPECT_EQ(parsed.options->keyboardFile, "/run/x/layout");
  EXPECT_EQ(parsed.options->clipboardDisplay, ":7");
  EXPECT_EQ(parsed.options->clock, "23:59");
  // The three flags of an entry are network, int and serial. The last is true unless the spec says
  // noserial.
  EXPECT_EQ(parsed.options->devices.entries(), std::vector<DeviceList::Entry>({{true, true, true}}));

  EXPECT_TRUE(SimulatorOptions::parse({"--help"}, std::nullopt).help);
  // Help is also found behind other, valid options.
  EXPECT_TRUE(SimulatorOptions::parse({"--width", "100", "-h"}, std::nullopt).help);
}

// Refusal means no options together with an error text. The rows sit close to accepted input where
// they can: a clock needs two digits on both sides of the colon, so 9:41 fails. A socket path of
// 108 characters leaves no room for the terminating zero in the 108 bytes of a Linux socket
// address.
TEST(SimulatorOptions, BadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"--width"},
      {"--width", "63"},
      {"--width", "4097"},
      {"--width", "12px"},
      {"--fps", "0"},
      {"--keyboard", "es"},
      {"--max-seconds", "-1"},
      {"--max-seconds", "nan"},
      {"--udid", ""},
      {"--name", "line\nbreak"},
      {"--devices", "usb,bluetooth"},
      {"--devices", "usb:fast"},
      {"--plist-format", "json"},
      {"--frame-stamp", "yes"},
      {"--clock", "24:00"},
      {"--clock", "12:60"},
      {"--clock", "9:41"},
      {"--clock", "09:41:00"},
      {"--clock", "0a:41"},
      {"--keyboard-file", "relative/layout"},
      {"--clipboard-display", ""},
      {"--usbmuxd-socket", std::string(108, 'a')},
      {"--usbmuxd-socket", "/tmp/same", "--control-socket", "/tmp/same"},
      {"--verbose"},
      {"extra"},
  };
  for (const auto& arguments : cases) {
    auto parsed = SimulatorOptions::parse(arguments, std::nullopt);
    // Prints the first argument of the row, so a row must not be empty.
    EXPECT_FALSE(parsed.options) << arguments.front();
    EXPECT_FALSE(parsed.error.empty());
  }
}

// The environment value counts only when no socket option is given, and then an unusable value
// does no harm. An empty value is treated as unset, and the UNIX: prefix is cut off the path.
TEST(SimulatorOptions, UsbmuxdSocketFromTheEnvironment) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> environment;
    std::optional<std::string> socket;  // nullopt: refused
  };
  const Case cases[] = {
      {{}, std::string("UNIX:/run/test/mux"), std::string("/run/test/mux")},
      {{}, std::string(""), std::string("/var/run/usbmuxd")},
      {{}, std::string("127.0.0.1:27015"), std::nullopt},
      {{}, std::string("UNIX:"), std::nullopt},
      {{"--usbmuxd-socket", "/tmp/given"}, std::string("127.0.0.1:27015"), std::string("/tmp/given")},
      {{"--usbmuxd-socket", "/tmp/given"}, std::string("UNIX:/tmp/env"), std::string("/tmp/given")},
  };
  for (const Case& c : cases) {
    auto parsed = SimulatorOptions::parse(c.arguments, c.environment);
    if (c.socket) {
      ASSERT_TRUE(parsed.options) << parsed.error;
      EXPECT_EQ(parsed.options->usbmuxdSocket, *c.socket);
    } else {
      // Reads the environment value for the message, so a row that expects refusal has to set one.
      EXPECT_FALSE(parsed.options) << *c.environment;
    }
  }
}

TEST(DeviceListSpec, Parse) {
  using Entry = DeviceList::Entry;
  // An empty spec is a valid list of no devices, unlike the empty items below, which are refused.
  EXPECT_EQ(DeviceList::parse("")->entries().size(), 0u);
  EXPECT_EQ(DeviceList::parse("usb,network:int:noserial,usb:noserial")->entries(),
            std::vector<Entry>({{false, false, true}, {true, true, false}, {false, false, false}}));
  for (const char* bad : {",", "usb,", "USB", "usb:", "usb::int", "wifi"}) {
    EXPECT_FALSE(DeviceList::parse(bad)) << bad;
  }
  // One item plus 63 more makes 64, the most a list may hold; the 65th is refused.
  std::string many = "usb";
  for (int i = 1; i < 64; ++i) many += ",usb";
  EXPECT_TRUE(DeviceList::parse(many));
  EXPECT_FALSE(DeviceList::parse(many + ",usb"));
}

}  // namespace
}  // namespace simtest
