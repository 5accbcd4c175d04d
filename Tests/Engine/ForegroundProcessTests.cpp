// The TessarayEngine program against the PhoneSimulator program (ctest label integration): the
// foreground monitor follows the simulated phone, "/open-app" launches an app by its display
// name and sees it come to the front, and a notification stream that the phone ends is retried.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "EngineTestSupport.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

namespace tessaray_engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tessaray::testing::EngineProcess;
using tessaray::testing::SimulatorProcess;
using testing::httpExchange;
using testing::replyBody;
using testing::request;

constexpr const char* connectedLine = "INFO foreground app monitor connected";

// Each search starts one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(ProcessForeground, TheMonitorFollowsThePhoneAndALaunchIsConfirmed) {
  if (tessaray::testing::tessarayEnginePath().empty() || tessaray::testing::phoneSimulatorPath().empty()) {
    GTEST_SKIP() << "this build has no TessarayEngine or PhoneSimulator";
  }
  // The order of these three matters: they are destroyed in reverse, so the engine goes first,
  // while the simulated phone and the folder with its sockets still exist.
  tessaray::testing::TempDir folder;
  SimulatorProcess simulator;
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The port in use is
  // read from the engine's control line below, after its last colon.
  EngineProcess engine(tessaray::testing::tessarayEnginePath(),
                       {"--udid", SimulatorProcess::udid, "--http-port", "0"},
                       {{"USBMUXD_SOCKET_ADDRESS", simulator.usbmuxSocketAddress()},
                        {"TESSARAY_HID_SOCK", folder.file("hid.sock")},
                        {"TESSARAY_VIDEO_SOCK", folder.file("video.sock")},
                        {"TESSARAY_VIDEO_SHM", folder.file("video.shm")},
                        {"TESSARAY_RSD_PATH", folder.file("rsd.json")}});
  const std::optional<std::string> control = engine.waitForLine("INFO control http://127.0.0.1:");
  ASSERT_TRUE(control) << engine.output();
  const auto port = static_cast<std::uint16_t>(std::stoi(control->substr(control->rfind(':') + 1)));
  ASSERT_TRUE(engine.waitForLine(connectedLine)) << engine.output();

  const auto foreground = [&] {
    return json::parse(replyBody(httpExchange(port, request("GET", "/status", {}, port))))["foreground"];
  };
  // Asks for the status until the app is in front or 10 s have passed, and returns the last answer
  // either way, so a timeout shows up in the caller's expectations.
  const auto waitForFront = [&](const std::string& bundleId) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (foreground()["bundleId"] != bundleId && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return foreground();
  };
  const json home = waitForFront("com.apple.springboard");
  EXPECT_EQ(home["monitor"], "connected");
  EXPECT_EQ(home["fresh"], true);

  // The name is sent in lower case with blanks around it. The reply repeats it trimmed as
  // "requested" and gives the phone's own spelling as "name".
  const json launched = json::parse(replyBody(httpExchange(
      port, request("POST", "/open-app", R"({"name": " notebook "})", port), 15s)));
  EXPECT_EQ(launched["ok"], true) << launched.dump();
  EXPECT_EQ(launched["requested"], "notebook");
  EXPECT_EQ(launched["name"], "Notebook");
  EXPECT_EQ(launched["bundleId"], "com.example.notebook");
  EXPECT_TRUE(launched["pid"].is_number_integer()) << launched.dump();
  EXPECT_EQ(launched["foregroundConfirmed"], true) << launched.dump();
  EXPECT_EQ(launched["foreground"]["bundleId"], "com.example.notebook");
  // The simulator is asked as well, so the launch is confirmed by the phone's side and not only by
  // the engine's account of it.
  EXPECT_EQ(simulator.control({{"op", "state"}})["state"]["frontApp"], "com.example.notebook");

  // The phone ends the notification stream cleanly: the monitor retries and connects again.
  simulator.control({{"op", "endNotifications"}});
  ASSERT_TRUE(engine.waitForLine("WARNING foreground app monitor unavailable (End of file) — retrying in 1s"))
      << engine.output();
  // The line of the first connection is already in the output, so finding it proves nothing; the
  // second occurrence shows the reconnection.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (occurrences(engine.output(), connectedLine) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(occurrences(engine.output(), connectedLine), 2u) << engine.output();
  // The notebook app stayed in front on the phone, so the new connection has to report it again.
  EXPECT_EQ(waitForFront("com.example.notebook")["monitor"], "connected");
}

}  // namespace
}  // namespace tessaray_engine
