// The engine against the simulator under HID faults (ctest label integration): whatever the
// fault, the phone ends with no finger and no key down, and a gesture keeps its touch-down.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <map>
#include <thread>

#include "../DeviceServices/test_support.h"
#include "EngineTestSupport.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/ProcessEnd.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"
#include "simulator_backend.h"

namespace tessaray_engine {
namespace {
namespace process_release_tests {

using namespace std::chrono_literals;
using nlohmann::json;
using tessaray::testing::EngineProcess;
using tessaray::testing::SimulatorProcess;
using testing::httpExchange;
using testing::replyBytes;
using testing::request;

constexpr const char* universalHid = "com.apple.coredevice.hid.universalhidservice";

std::string touchFrame(bool contact, std::uint16_t x, std::uint16_t y) {
  return {'\x01', static_cast<char>(contact ? 1 : 0), static_cast<char>(x & 0xFF), static_cast<char>(x >> 8),
          static_cast<char>(y & 0xFF), static_cast<char>(y >> 8)};
}

class ProcessRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tessaray::testing::tessarayEnginePath().empty() || tessaray::testing::phoneSimulatorPath().empty()) {
      GTEST_SKIP() << "this build has no TessarayEngine or PhoneSimulator";
    }
    simulator.emplace();
    environment = {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + simulator->usbmuxSocket()},
                   {"TESSARAY_HID_SOCK", folder.file("hid.sock")},
                   {"TESSARAY_VIDEO_SOCK", folder.file("video.sock")},
                   {"TESSARAY_VIDEO_SHM", folder.file("video.shm")},
                   {"TESSARAY_RSD_PATH", folder.file("rsd.json")}};
  }

  void startEngine() {
    engine.emplace(tessaray::testing::tessarayEnginePath(),
                   std::vector<std::string>{"--udid", SimulatorProcess::udid, "--http-port", "0"}, environment);
    const std::optional<std::string> line = engine->waitForLine("INFO control http://127.0.0.1:");
    ASSERT_TRUE(line) << engine->output();
    port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  }

  json state() { return simulator->control({{"op", "state"}})["state"]; }
  void fault(json request) {
    request["op"] = "fault";
    simulator->control(request);
  }
  // The log answers at most 1000 entries at a time.
  std::vector<json> eventsSince(std::uint64_t& since) {
    std::vector<json> all;
    for (;;) {
      const json reply = simulator->control({{"op", "events"}, {"since", since}});
      if (reply["events"].empty()) return all;
      all.insert(all.end(), reply["events"].begin(), reply["events"].end());
      since = reply["next"].get<std::uint64_t>();
    }
  }
  std::uint64_t nextEvent() {
    std::uint64_t since = 0;
    eventsSince(since);
    return since;
  }
  // The HID events the phone logged since the sequence number, as "contact X Y", "release X Y"
  // and "keys U ...".
  std::vector<std::string> hidSince(std::uint64_t since) {
    std::vector<std::string> found;
    for (const json& event : eventsSince(since)) {
      if (event["kind"] == "hid.touch") {
        found.push_back(event["phase"].get<std::string>() + " " + std::to_string(event["x"].get<int>()) + " " +
                        std::to_string(event["y"].get<int>()));
      } else if (event["kind"] == "hid.keyboard") {
        std::string keys = "keys";
        for (const json& usage : event["usages"]) keys += " " + std::to_string(usage.get<int>());
        found.push_back(keys);
      }
    }
    return found;
  }

  std::string post(std::string_view path, const json& body) {
    return httpExchange(port, request("POST", path, body.dump(), port));
  }

  template <typename Predicate>
  bool eventually(Predicate predicate, std::chrono::milliseconds within = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  bool fingerDown() { return state()["finger"]["down"].get<bool>(); }
  json heldUsages() { return state()["heldUsages"]; }
  // The phone holds a finger at some point and key 4, as the user left them.
  void pressFingerAndKey(testing::ClientSocket& input) {
    input.send(touchFrame(true, 30000, 30000));
    ASSERT_EQ(post("/key", {{"usage", 4}}), replyBytes(200, R"({"ok": true})"));
    ASSERT_TRUE(eventually([&] { return fingerDown() && heldUsages() == json::array({4}); }));
  }
  void expectReleased() {
    EXPECT_TRUE(eventually([&] { return !fingerDown() && heldUsages() == json::array(); }))
        << state().dump() << "\n" << engine->output();
  }

  tessaray::testing::TempDir folder;
  std::optional<SimulatorProcess> simulator;
  std::map<std::string, std::string> environment;
  std::optional<EngineProcess> engine;
  std::uint16_t port = 0;
};

TEST_F(ProcessRelease, AResetBetweenAPressAndItsReleaseReleasesThePhoneBeforeAnythingNewer) {
  startEngine();
  testing::ClientSocket input = testing::ClientSocket::unix(folder.file("hid.sock"));
  pressFingerAndKey(input);
  const std::uint64_t since = nextEvent();
  simulator->control({{"op", "resetTransport"}, {"target", universalHid}});
  input.send(touchFrame(false, 31000, 31000));  // meets the reset
  expectReleased();
  input.send(touchFrame(true, 40000, 40000) + touchFrame(false, 40000, 40000));
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> events = hidSince(since);
    return events.size() >= 4 && events.back() == "release 40000 40000";
  })) << ::testing::PrintToString(hidSince(since)) << engine->output();
  // A release and the empty report come before the next tap, which is a touch-down of its own:
  // the user's release at its point, or, when the engine's restore was already on its way as the
  // release arrived, the restore's where the phone last saw the finger.
  const std::vector<std::string> events = hidSince(since);
  const std::vector<std::string> before(events.begin(), events.end() - 2);
  EXPECT_THAT(before, ::testing::Contains(::testing::AnyOf("release 31000 31000", "release 30000 30000")));
  EXPECT_THAT(before, ::testing::Contains("keys"));
  EXPECT_THAT(before, ::testing::Each(::testing::AnyOf(::testing::StartsWith("release"), "keys")));
  EXPECT_THAT(std::vector(events.end() - 2, events.end()),
              ::testing::ElementsAre("contact 40000 40000", "release 40000 40000"));
  EXPECT_FALSE(fingerDown());
}

// The phone's HID connection ends under the engine: reset by the phone, or the phone restarts.
struct HidLoss {
  const char* name;
  bool restart;
  bool settleFirst;  // the tap comes once the engine has had time to notice, or at once
};

class ProcessHidLoss : public ProcessRelease, public ::testing::WithParamInterface<HidLoss> {};

TEST_P(ProcessHidLoss, TheFirstTapAfterwardsReachesThePhoneWhole) {
  startEngine();
  testing::ClientSocket input = testing::ClientSocket::unix(folder.file("hid.sock"));
  input.send(touchFrame(true, 20000, 20000) + touchFrame(false, 20000, 20000));
  ASSERT_TRUE(eventually([&] { return hidSince(0).size() >= 2 && !fingerDown(); })) << engine->output();
  std::uint64_t since = nextEvent();
  if (GetParam().restart) {
    simulator->restart();
    since = 0;
  } else {
    simulator->control({{"op", "resetTransport"}, {"target", universalHid}});
  }
  // Once noticed, the engine tells the new connection that nothing is held.
  if (GetParam().settleFirst) ASSERT_TRUE(eventually([&] { return hidSince(since).size() >= 2; })) << engine->output();
  input.send(touchFrame(true, 40000, 40000) + touchFrame(false, 40000, 40000));
  // The keyboard's own restore may come at any point: the touches are what is judged.
  const auto touches = [&] {
    std::vector<std::string> events = hidSince(since);
    std::erase_if(events, [](const std::string& event) { return event.starts_with("keys"); });
    return events;
  };
  ASSERT_TRUE(eventually([&] { return !touches().empty() && touches().back() == "release 40000 40000"; }))
      << ::testing::PrintToString(hidSince(since)) << engine->output();
  const std::vector<std::string> events = touches();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "contact 40000 40000") << ::testing::PrintToString(events);
  EXPECT_FALSE(fingerDown());
}

INSTANTIATE_TEST_SUITE_P(, ProcessHidLoss,
                         ::testing::Values(HidLoss{"ResetAtOnce", false, false}, HidLoss{"ResetNoticed", false, true},
                                           HidLoss{"RestartNoticed", true, true}),
                         [](const ::testing::TestParamInfo<HidLoss>& info) { return std::string(info.param.name); });

TEST_F(ProcessRelease, AReleaseSentDuringAHidHangGoesOutWhenTheHangEndsAndStaleTapsDoNotReplay) {
  environment["TESSARAY_HID_JOB_S"] = "0.5";
  startEngine();
  testing::ClientSocket input = testing::ClientSocket::unix(folder.file("hid.sock"));
  pressFingerAndKey(input);
  fault({{"name", "hidHang"}, {"on", true}});
  input.send(touchFrame(false, 30000, 30000) + std::string("\x05\x00\x04\x00\x00\x00", 6));  // and key 4 up
  for (std::uint16_t tap = 1; tap <= 3; ++tap) {
    input.send(touchFrame(true, 1000 * tap, 1000) + touchFrame(false, 1000 * tap, 1000));
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(fingerDown());
  const std::uint64_t since = nextEvent();
  fault({{"name", "hidHang"}, {"on", false}});
  expectReleased();  // with no input after the hang
  std::this_thread::sleep_for(1s);
  for (const std::string& event : hidSince(since)) EXPECT_THAT(event, ::testing::Not(::testing::StartsWith("contact")));
}

TEST_F(ProcessRelease, AnEngineKilledMidPressLeavesTheNextEngineToReleaseThePhone) {
  startEngine();
  // Still open when the engine dies: a connection that closed would have lifted the finger.
  testing::ClientSocket input = testing::ClientSocket::unix(folder.file("hid.sock"));
  pressFingerAndKey(input);
  engine->signal(SIGKILL);
  EXPECT_EQ(engine->exitStatus(), 128 + SIGKILL);
  EXPECT_TRUE(fingerDown());
  startEngine();
  expectReleased();
}

TEST_F(ProcessRelease, AnEngineWhoseApplicationDiesMidPressReleasesThePhoneAndEnds) {
  // The engine's application: a shell that starts it and waits, as the application would.
  engine.emplace("/bin/bash",
                 std::vector<std::string>{"-c", "\"$0\" \"$@\" & echo \"engine $!\"; wait",
                                          tessaray::testing::tessarayEnginePath(), "--udid", SimulatorProcess::udid,
                                          "--http-port", "0"},
                 environment);
  const std::optional<std::string> started = engine->waitForLine("engine ");
  ASSERT_TRUE(started) << engine->output();
  const pid_t enginePid = std::stoi(started->substr(started->find(' ') + 1));
  const std::optional<std::string> line = engine->waitForLine("INFO control http://127.0.0.1:");
  ASSERT_TRUE(line) << engine->output();
  port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  // The connection stays open: the engine's own stop lets go of what it left down.
  testing::ClientSocket input = testing::ClientSocket::unix(folder.file("hid.sock"));
  input.send(touchFrame(true, 30000, 30000) + std::string("\x05\x01\x04\x00\x00\x00", 6));
  ASSERT_TRUE(eventually([&] { return fingerDown() && heldUsages() == json::array({4}); }));

  engine->signal(SIGKILL);
  EXPECT_EQ(engine->exitStatus(), 128 + SIGKILL);
  expectReleased();
  EXPECT_TRUE(eventually([&] { return tessaray::testing::processEnded(enginePid); }, 10s)) << engine->output();
  EXPECT_NE(engine->output().find(") has gone — stopping"), std::string::npos) << engine->output();
}

TEST_F(ProcessRelease, ReleasesQueuedOnAClosingConnectionReachASlowPhone) {
  startEngine();
  fault({{"name", "hidLatency"}, {"ms", 1200}});
  {
    testing::ClientSocket input = testing::ClientSocket::unix(folder.file("hid.sock"));
    // The worker takes a touch, then a job: the releases are still queued when the drain ends.
    const std::string keyDown("\x05\x01\x04\x00\x00\x00", 6);
    const std::string keyUp("\x05\x00\x04\x00\x00\x00", 6);
    input.send(touchFrame(true, 30000, 30000) + keyDown + touchFrame(false, 30000, 30000) + keyUp);
  }
  ASSERT_TRUE(eventually([&] { return fingerDown(); }));
  expectReleased();
}

TEST_F(ProcessRelease, ARefusedKeyIsAnsweredWithTheRefusalAndLaterKeysStillType) {
  startEngine();
  const std::string refused = post("/key", {{"usage", 300}});
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 502 OK\r\n"));
  EXPECT_THAT(testing::replyBody(refused), ::testing::StartsWith(R"({"ok": false, "error": {"code": "key_refused", )"));
  EXPECT_EQ(post("/key", {{"usage", 4}}), replyBytes(200, R"({"ok": true})"));
  EXPECT_TRUE(eventually([&] { return heldUsages() == json::array({4}); }));
  EXPECT_EQ(post("/key", {{"down", false}, {"usage", 4}}), replyBytes(200, R"({"ok": true})"));
  expectReleased();
}

TEST_F(ProcessRelease, ASwipeWrittenBehindABusyPhoneKeepsItsTouchDownAndGoesHome) {
  startEngine();
  // The app in front, through the phone's own app service.
  asio::io_context io;
  device_services::SimulatorDeviceServices phone(io.get_executor(), simulator->usbmuxSocket());
  auto launch = [&]() -> asio::awaitable<void> {
    const device_services::TunnelRequest tunnelRequest{SimulatorProcess::udid, device_services::ConnectionType::usb, true};
    auto tunnel = co_await phone.openTunnel(tunnelRequest);
    auto apps = co_await tunnel->connectAppService();
    co_await apps->launchApp("com.apple.mobilenotes", device_services::LaunchOptions{});
    co_await apps->close();
    co_await tunnel->close();
  };
  device_services::testing::runTask(io, launch());
  ASSERT_TRUE(eventually([&] { return state()["frontApp"] == "com.apple.mobilenotes"; }));

  fault({{"name", "hidLatency"}, {"ms", 100}});
  testing::ClientSocket input = testing::ClientSocket::unix(folder.file("hid.sock"));
  // A flick up from the bottom edge, its points written back to back while the phone is still
  // taking the release before it; the first path point is already above the edge.
  std::string frames = touchFrame(false, 32768, 32768);
  const int startY = 64000;
  const int endY = 40000;
  for (int k = 0; k <= 17; ++k) frames += touchFrame(true, 32768, static_cast<std::uint16_t>(startY + (endY - startY) * k / 17));
  frames += touchFrame(false, 32768, endY);
  const std::uint64_t since = nextEvent();
  input.send(frames);
  ASSERT_TRUE(eventually([&] { return state()["frontApp"] == "com.apple.springboard"; })) << state().dump();
  const std::vector<std::string> touches = hidSince(since);
  ASSERT_GE(touches.size(), 3u);
  EXPECT_EQ(touches[1], "contact 32768 64000");
  EXPECT_FALSE(fingerDown());
}

// A protocol-2 writer that sends a flood of touches and reads none of its acknowledgements until
// it is done: the engine reads it only as fast as it reads its answers, stays up, answers every
// frame once, and the phone ends with the finger lifted where the last release put it.
TEST_F(ProcessRelease, AWriterThatDoesNotReadItsAcknowledgementsIsHeldBackWithoutLosingAnything) {
  startEngine();
  testing::ClientSocket input = testing::ClientSocket::unix(folder.file("hid.sock"));
  const std::uint64_t since = nextEvent();
  constexpr std::uint32_t frames = 100'000;
  std::string bytes = "\x10\x02";
  bytes.reserve(2 + 6 * frames);
  // Gestures of 999 moves and a release each; the last frame is the last gesture's release.
  for (std::uint32_t frame = 1; frame <= frames; ++frame) {
    const bool release = frame % 1000 == 0;
    const auto x = static_cast<std::uint16_t>(release ? 50000 : 1000 + frame % 5000);
    const auto y = static_cast<std::uint16_t>(release ? 50000 + frame / 1000 : 2000);
    bytes += touchFrame(!release, x, y);
  }
  std::atomic<bool> written = false;
  std::thread writer([&] {
    input.send(bytes);
    written = true;
  });
  // Not a byte read until the writer is done, or has been held back for a quiet second.
  for (std::size_t sent = 0; !written;) {
    std::this_thread::sleep_for(1s);
    const json counters = state()["counters"];
    const auto touches = counters["touches"].get<std::size_t>();
    if (touches == sent) break;
    sent = touches;
  }
  std::vector<std::uint8_t> answers;
  while (answers.size() < 10 * (frames + 1)) {
    const std::optional<std::string> chunk = input.receive(65536, 60s);
    if (!chunk) break;
    answers.insert(answers.end(), chunk->begin(), chunk->end());
  }
  writer.join();
  EXPECT_FALSE(engine->exitStatus(0ms)) << engine->output();
  ASSERT_EQ(answers.size(), 10 * (frames + 1)) << engine->output();
  EXPECT_EQ(answers[0], 0x10);
  std::vector<int> answered(frames + 1, 0);
  for (std::size_t offset = 10; offset < answers.size(); offset += 10) {
    ASSERT_EQ(answers[offset], 0x11);
    const std::uint32_t number = answers[offset + 1] | (answers[offset + 2] << 8) | (answers[offset + 3] << 16) |
                                 (std::uint32_t{answers[offset + 4]} << 24);
    ASSERT_TRUE(number >= 1 && number <= frames) << number;
    ++answered[number];
  }
  EXPECT_EQ(std::count(answered.begin() + 1, answered.end(), 1), frames);
  EXPECT_FALSE(fingerDown());
  const std::vector<std::string> touches = hidSince(since);
  ASSERT_FALSE(touches.empty());
  EXPECT_EQ(touches.back(), "release 50000 50100") << engine->output();
}

}  // namespace process_release_tests
}  // namespace
}  // namespace tessaray_engine
