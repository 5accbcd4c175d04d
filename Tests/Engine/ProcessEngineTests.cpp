// The TessarayEngine program against the PhoneSimulator program (ctest label integration): the
// exit statuses of its command line and environment, input over HTTP and the input socket
// reaching the phone, the session file written before the listeners, and the ends by SIGINT and
// SIGTERM.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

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
using testing::replyBytes;
using testing::request;

constexpr const char* phoneUdid = "00008110-0000000000000001";

std::string contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool haveBothPrograms() {
  return !tessaray::testing::tessarayEnginePath().empty() && !tessaray::testing::phoneSimulatorPath().empty();
}

TEST(ProcessEngineCommandLine, ExitStatusesOfTheCommandLineAndEnvironment) {
  if (!haveBothPrograms()) GTEST_SKIP() << "this build has no TessarayEngine";
  tessaray::testing::TempDir folder;
  const std::string noDaemon = "UNIX:" + folder.file("no-usbmuxd");
  const struct {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    int status;
    std::string output;
  } cases[] = {
      {{"--help"}, {}, 0, "usage: TessarayEngine [-h] --udid UDID"},
      {{}, {}, 2, "TessarayEngine: error: the following arguments are required: --udid"},
      {{"--udid", "X", "--transport", "bluetooth"}, {}, 2, "argument --transport: invalid choice: 'bluetooth'"},
      {{"--udid", "X", "--http-port", "eighty"}, {}, 2, "argument --http-port: invalid int value: 'eighty'"},
      {{"--udid", "X"}, {{"TESSARAY_HID_PENDING", "many"}}, 1,
       "ERROR engine failed: TESSARAY_HID_PENDING=many is not an integer\nTrace (outermost step first):\n"
       "  while reading the environment\n"},
      {{"--udid", "X"}, {{"USBMUXD_SOCKET_ADDRESS", "127.0.0.1:27015"}}, 1, "ERROR engine failed: "},
      {{"--udid", "X", "--transport", "wifi"}, {{"USBMUXD_SOCKET_ADDRESS", noDaemon}}, 1,
       "  while opening the tunnel (Network)\n"},
  };
  for (const auto& c : cases) {
    EngineProcess engine(tessaray::testing::tessarayEnginePath(), c.arguments, c.environment);
    EXPECT_EQ(engine.exitStatus(), c.status) << c.output;
    EXPECT_THAT(engine.output(), ::testing::HasSubstr(c.output));
  }
}

class ProcessEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveBothPrograms()) GTEST_SKIP() << "this build has no TessarayEngine or PhoneSimulator";
    simulator.emplace();
    environment = {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + simulator->usbmuxSocket()},
                   {"TESSARAY_HID_SOCK", folder.file("hid.sock")},
                   {"TESSARAY_VIDEO_SOCK", folder.file("video.sock")},
                   {"TESSARAY_VIDEO_SHM", folder.file("video.shm")},
                   {"TESSARAY_RSD_PATH", folder.file("rsd.json")}};
  }

  // Starts the engine; with serve, waits for its control API and takes its port from the log.
  void startEngine(std::uint16_t httpPort = 0, bool serve = true) {
    engine.emplace(tessaray::testing::tessarayEnginePath(),
                   std::vector<std::string>{"--udid", phoneUdid, "--http-port", std::to_string(httpPort)},
                   environment);
    if (!serve) return;
    const std::optional<std::string> line = engine->waitForLine("INFO control http://127.0.0.1:");
    ASSERT_TRUE(line) << engine->output();
    const std::size_t colon = line->rfind(':');
    port = static_cast<std::uint16_t>(std::stoi(line->substr(colon + 1)));
  }

  std::string post(std::string_view path, std::string_view body) {
    return httpExchange(port, request("POST", path, body, port));
  }

  // The simulator's events of kind since the sequence number; moves since on.
  std::vector<json> events(const std::string& kind, std::uint64_t& since) {
    const json reply = simulator->control({{"op", "events"}, {"since", since}});
    since = reply["next"].get<std::uint64_t>();
    std::vector<json> found;
    for (const json& event : reply["events"]) {
      if (event["kind"] == kind) found.push_back(event);
    }
    return found;
  }

  // Waits until the simulator has logged count events of kind since the sequence number.
  std::vector<json> waitForEvents(const std::string& kind, std::size_t count, std::uint64_t& since) {
    std::vector<json> found;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
      const std::vector<json> more = events(kind, since);
      found.insert(found.end(), more.begin(), more.end());
      if (found.size() < count) std::this_thread::sleep_for(5ms);
    }
    return found;
  }

  tessaray::testing::TempDir folder;
  std::optional<SimulatorProcess> simulator;
  std::map<std::string, std::string> environment;
  std::optional<EngineProcess> engine;
  std::uint16_t port = 0;
};

TEST_F(ProcessEngine, HttpAndSocketInputReachThePhone) {
  startEngine();
  EXPECT_THAT(contents(folder.file("rsd.json")),
              ::testing::HasSubstr(R"("hid_socket": ")" + folder.file("hid.sock") + R"(", "video_socket": ")"));
  EXPECT_THAT(engine->output(), ::testing::HasSubstr(" INFO Tunnel up (USB)\n"));
  EXPECT_THAT(engine->output(), ::testing::HasSubstr(" INFO live video up: 120x260 HEVC → VT BGRA\n"));
  EXPECT_THAT(httpExchange(port, request("GET", "/status", {}, port)),
              ::testing::StartsWith("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"));

  std::uint64_t since = 0;
  events("hid.touch", since);
  EXPECT_EQ(post("/touch", R"({"type": "contact", "x": 1000, "y": 2000})"), replyBytes(200, R"({"ok": true})"));
  EXPECT_EQ(post("/touch", R"({"type": "release", "x": 1000, "y": 2000})"), replyBytes(200, R"({"ok": true})"));
  testing::ClientSocket input = testing::ClientSocket::unix(folder.file("hid.sock"));
  input.send(std::string("\x01\x01\xff\xff\x00\x00", 6));  // contact at 65535, 0
  input.send(std::string("\x01\x00\xff\xff\x00\x00", 6));
  const std::vector<json> touches = waitForEvents("hid.touch", 4, since);
  ASSERT_EQ(touches.size(), 4u);
  const std::tuple<std::string, int, int> expected[] = {
      {"contact", 1000, 2000}, {"release", 1000, 2000}, {"contact", 65535, 0}, {"release", 65535, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(touches[i]["phase"], std::get<0>(expected[i]));
    EXPECT_EQ(touches[i]["x"], std::get<1>(expected[i]));
    EXPECT_EQ(touches[i]["y"], std::get<2>(expected[i]));
  }
}

TEST_F(ProcessEngine, PictureLossRequestReachesThePhone) {
  startEngine();
  const auto rtcpPackets = [&] { return simulator->control({{"op", "state"}})["state"]["counters"]["rtcpPackets"]; };
  const int before = rtcpPackets().get<int>();
  EXPECT_EQ(post("/instant", "{}"), replyBytes(200, R"({"ok": true, "hard": false})"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (rtcpPackets().get<int>() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(rtcpPackets().get<int>(), before + 1);
}

TEST_F(ProcessEngine, SigintAndSigtermShutDownInOrderAndRemoveTheSockets) {
  for (const int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(number);
    startEngine();
    ASSERT_TRUE(std::filesystem::is_socket(folder.file("hid.sock")));
    engine->signal(number);
    EXPECT_EQ(engine->exitStatus(), 0) << engine->output();
    EXPECT_FALSE(std::filesystem::exists(folder.file("hid.sock")));
    EXPECT_THROW(testing::ClientSocket::tcp(port), std::runtime_error);
    // The session file stays for the next engine to overwrite.
    EXPECT_TRUE(std::filesystem::exists(folder.file("rsd.json")));
    EXPECT_THAT(engine->output(), ::testing::Not(::testing::HasSubstr("ERROR")));
  }
}

TEST_F(ProcessEngine, AKilledEngineLeavesItsSocketForTheNextToReplace) {
  startEngine();
  engine->signal(SIGKILL);
  EXPECT_EQ(engine->exitStatus(), 128 + SIGKILL);
  EXPECT_TRUE(std::filesystem::is_socket(folder.file("hid.sock")));
  startEngine();
  EXPECT_EQ(post("/touch", R"({"type": "release"})"), replyBytes(200, R"({"ok": true})"));
  testing::ClientSocket input = testing::ClientSocket::unix(folder.file("hid.sock"));
}

TEST_F(ProcessEngine, TheSessionFileIsWrittenBeforeTheListeners) {
  // The input socket cannot be bound, so the start fails at the first listener.
  environment["TESSARAY_HID_SOCK"] = folder.file("missing/hid.sock");
  startEngine(0, false);
  EXPECT_EQ(engine->exitStatus(), 1);
  EXPECT_THAT(contents(folder.file("rsd.json")),
              ::testing::HasSubstr(R"("hid_socket": ")" + folder.file("missing/hid.sock") + "\""));
  EXPECT_THAT(engine->output(), ::testing::HasSubstr("  while starting the input socket at " +
                                                      folder.file("missing/hid.sock") + "\n"));
  EXPECT_THAT(engine->output(), ::testing::Not(::testing::HasSubstr("control http://")));
}

TEST_F(ProcessEngine, ATakenControlPortMovesToAnotherOne) {
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t taken = holder.local_endpoint().port();
  startEngine(taken);
  EXPECT_NE(port, taken);
  EXPECT_THAT(httpExchange(port, request("GET", "/status", {}, port)), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ProcessEngine, AnUnknownPhoneEndsTheEngineWithItsError) {
  engine.emplace(tessaray::testing::tessarayEnginePath(), std::vector<std::string>{"--udid", "not-a-phone"},
                 environment);
  EXPECT_EQ(engine->exitStatus(), 1);
  EXPECT_THAT(engine->output(), ::testing::HasSubstr("ERROR engine failed: no device not-a-phone over USB\n"
                                                     "Trace (outermost step first):\n"
                                                     "  while opening the tunnel (USB)\n"));
}

}  // namespace
}  // namespace tessaray_engine
