// The TessarayEngine program against the PhoneSimulator program (ctest label integration): the
// exit statuses of its command line and environment, input over HTTP and the input socket
// reaching the phone, the session file written before the listeners, and the ends by SIGINT and
// SIGTERM.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "DeviceKit/CoreDeviceBridge.h"
#include "EngineTestSupport.h"
#include "hid_socket.h"
#include "video_socket.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

namespace tessaray_engine {
namespace {
namespace process_engine_tests {

using namespace std::chrono_literals;
using nlohmann::json;
using tessaray::testing::EngineProcess;
using tessaray::testing::SimulatorProcess;
using testing::httpExchange;
using testing::replyBytes;
using testing::request;

// The engines started here ask for this phone, so the simulator has to offer it over USB. With a
// udid that it does not know, the engine ends with status 1 while opening the tunnel, as the test
// with "not-a-phone" shows.
constexpr const char* phoneUdid = "00008110-0000000000000001";

// A file that is missing or cannot be opened gives an empty string, not an exception, so a test
// that looks for text in it fails at its own expectation.
std::string contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// An empty path stands for a program that this build does not have. The tests then skip themselves
// instead of failing.
bool haveBothPrograms() {
  return !tessaray::testing::tessarayEnginePath().empty() && !tessaray::testing::phoneSimulatorPath().empty();
}

TEST(ProcessEngineCommandLine, ExitStatusesOfTheCommandLineAndEnvironment) {
  if (!haveBothPrograms()) GTEST_SKIP() << "this build has no TessarayEngine";
  tessaray::testing::TempDir folder;
  // Nothing listens at this path in the fresh folder, so the wifi case fails at the tunnel step
  // whether or not the machine runs a usbmuxd of its own.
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
    // Whatever it makes goes into this test's folder.
    std::map<std::string, std::string> environment = c.environment;
    // The case's own map is const, so a copy takes the extra variable. emplace does not overwrite:
    // a case that set XDG_RUNTIME_DIR itself would keep its value.
    environment.emplace("XDG_RUNTIME_DIR", folder.path().string());
    EngineProcess engine(tessaray::testing::tessarayEnginePath(), c.arguments, environment);
    // The status is asked for before the output is judged, so the text compared below is that of a
    // program that has ended.
    EXPECT_EQ(engine.exitStatus(), c.status) << c.output;
    EXPECT_THAT(engine.output(), ::testing::HasSubstr(c.output));
  }
}

// Gives each test a simulator and a folder of its own but starts no engine: a test may first
// change the environment, and calls startEngine when it is ready. The engine, port and environment
// are shared state, so post and the status requests go to whichever engine was started last.
class ProcessEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may use the simulator
    // without checking that it is there.
    if (!haveBothPrograms()) GTEST_SKIP() << "this build has no TessarayEngine or PhoneSimulator";
    simulator.emplace();
    // The simulator has to exist by now, as its socket path goes into the map. The engine's own
    // files all go into the test's folder, so tests running side by side do not meet on a path.
    environment = {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + simulator->usbmuxSocket()},
                   {"TESSARAY_HID_SOCK", folder.file("hid.sock")},
                   {"TESSARAY_VIDEO_SOCK", folder.file("video.sock")},
                   {"TESSARAY_VIDEO_SHM", folder.file("video.shm")},
                   {"TESSARAY_RSD_PATH", folder.file("rsd.json")}};
  }

  // Starts the engine; with serve, waits for its control API and takes its port from the log.
  void startEngine(std::uint16_t httpPort = 0, bool serve = true) {
    // emplace destroys the engine held before, if any, and then starts the new one, so a test can
    // call this repeatedly on the same files. Port 0 leaves the choice of a free port to the
    // system, which is why the port is read back from the log.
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
    // The number moves past everything in the reply, including events of other kinds, which are
    // dropped here. To follow two kinds, a caller needs a separate number for each.
    since = reply["next"].get<std::uint64_t>();
    std::vector<json> found;
    for (const json& event : reply["events"]) {
      if (event["kind"] == kind) found.push_back(event);
    }
    return found;
  }

  // Waits until the simulator has logged count events of kind since the sequence number.
  std::vector<json> waitForEvents(const std::string& kind, std::size_t count, std::uint64_t& since) {
    // Events are added a whole reply at a time, so the result may hold more than count, and after
    // ten seconds without enough it holds fewer. Callers therefore check the size before they
    // index into it.
    std::vector<json> found;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
      const std::vector<json> more = events(kind, since);
      found.insert(found.end(), more.begin(), more.end());
      if (found.size() < count) std::this_thread::sleep_for(5ms);
    }
    return found;
  }

  // Members are destroyed in reverse order: the engine goes first, then the simulator it talks to,
  // and the folder with their files last. Moving the folder below them would remove it while they
  // still exist.
  tessaray::testing::TempDir folder;
  std::optional<SimulatorProcess> simulator;
  std::map<std::string, std::string> environment;
  std::optional<EngineProcess> engine;
  std::uint16_t port = 0;
};

TEST_F(ProcessEngine, HttpAndSocketInputReachThePhone) {
  startEngine();
  // No wait is needed: startEngine returns after the control API is up, and the session file is
  // written before the listeners start.
  EXPECT_THAT(contents(folder.file("rsd.json")),
              ::testing::HasSubstr(R"("hid_socket": ")" + folder.file("hid.sock") + R"(", "video_socket": ")"));
  EXPECT_THAT(engine->output(), ::testing::HasSubstr(" INFO Tunnel up (USB)\n"));
  EXPECT_THAT(engine->output(), ::testing::HasSubstr(" INFO live video up: 120x260 HEVC → FFmpeg BGRA\n"));
  EXPECT_THAT(httpExchange(port, request("GET", "/status", {}, port)),
              ::testing::StartsWith("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"));

  std::uint64_t since = 0;
  // The result is dropped on purpose. The call moves the number past whatever the phone logged
  // during the start, so the four touches below are counted from here.
  events("hid.touch", since);
  EXPECT_EQ(post("/touch", R"({"type": "contact", "x": 1000, "y": 2000})"), replyBytes(200, R"({"ok": true})"));
  EXPECT_EQ(post("/touch", R"({"type": "release", "x": 1000, "y": 2000})"), replyBytes(200, R"({"ok": true})"));
  testing::ClientSocket input = testing::ClientSocket::unix(folder.file("hid.sock"));
  // The length is given because the frame holds zero bytes: without it the string would end after
  // four bytes. The frame is a kind byte, 1 for contact or 0 for release, then x and y in two
  // bytes each, low byte first, so ff ff is 65535 and 00 00 is 0.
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

// A body at the control API's 64 KiB bound, thousands of distinct keys around the touch's own and
// "x" given twice, is read whole and its last "x" taken: the touches reach the phone as sent.
TEST_F(ProcessEngine, ABodyOfDistinctKeysAtTheBoundReachesThePhone) {
  startEngine();
  const auto body = [](std::string_view type) {
    std::string text = "{\"x\": 1, \"type\": \"" + std::string(type) + "\"";
    // The 48 bytes kept free hold one more member and the tail. With a four-digit n a member takes
    // 21 bytes and the tail 23, so a text of 65487 bytes, the longest that still gets a member,
    // ends at 65531, just under the bound of 65536.
    for (int n = 0; text.size() + 48 < 65536; ++n) text += ", \"padding" + std::to_string(n) + "\": " + std::to_string(n);
    return text + ", \"y\": 2000, \"x\": 1000}";
  };
  std::uint64_t since = 0;
  events("hid.touch", since);
  EXPECT_EQ(post("/touch", body("contact")), replyBytes(200, R"({"ok": true})"));
  EXPECT_EQ(post("/touch", body("release")), replyBytes(200, R"({"ok": true})"));
  const std::vector<json> touches = waitForEvents("hid.touch", 2, since);
  ASSERT_EQ(touches.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(touches[i]["phase"], i == 0 ? "contact" : "release");
    // The body gives x as 1 first and as 1000 last, so 1 here would mean that the first value had
    // won.
    EXPECT_EQ(touches[i]["x"], 1000);
    EXPECT_EQ(touches[i]["y"], 2000);
  }
}

TEST_F(ProcessEngine, PictureLossRequestReachesThePhone) {
  startEngine();
  const auto rtcpPackets = [&] { return simulator->control({{"op", "state"}})["state"]["counters"]["rtcpPackets"]; };
  // The count is compared with its value just before the request, because the engine may already
  // have sent RTCP packets since its start.
  const int before = rtcpPackets().get<int>();
  EXPECT_EQ(post("/instant", "{}"), replyBytes(200, R"({"ok": true, "hard": false})"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (rtcpPackets().get<int>() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // The loop ends at the first change or after five seconds. Exactly one more packet is expected:
  // none means the request was lost, two or more that one request was sent repeatedly.
  EXPECT_EQ(rtcpPackets().get<int>(), before + 1);
}

TEST_F(ProcessEngine, SigintAndSigtermShutDownInOrderAndRemoveTheSockets) {
  // Both rounds use the same simulator and folder, so the second start also shows that the first
  // shutdown left nothing in its way.
  for (const int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(number);
    startEngine();
    // Checked before the signal, since the socket's absence afterwards proves a removal only if it
    // was there.
    ASSERT_TRUE(std::filesystem::is_socket(folder.file("hid.sock")));
    engine->signal(number);
    // Status 0 shows that the engine handled the signal and ended by itself. An end by the signal
    // would be reported as 128 plus its number, as the SIGKILL test expects.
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
  // SIGKILL cannot be caught, so the engine has no chance to remove its socket file. Binding to a
  // path that exists fails on Unix sockets, so the next engine has to clear the old file before it
  // can listen.
  engine->signal(SIGKILL);
  EXPECT_EQ(engine->exitStatus(), 128 + SIGKILL);
  EXPECT_TRUE(std::filesystem::is_socket(folder.file("hid.sock")));
  startEngine();
  EXPECT_EQ(post("/touch", R"({"type": "release"})"), replyBytes(200, R"({"ok": true})"));
  testing::ClientSocket input = testing::ClientSocket::unix(folder.file("hid.sock"));
}

TEST_F(ProcessEngine, TheSessionFileIsWrittenBeforeTheListeners) {
  // A folder where the input socket goes cannot be bound over, so the start fails at the first
  // listener.
  std::filesystem::create_directory(folder.file("taken"));
  environment["TESSARAY_HID_SOCK"] = folder.file("taken");
  // Called without serve, because the control line never comes in this run and waiting for it
  // would fail the test.
  startEngine(0, false);
  EXPECT_EQ(engine->exitStatus(), 1);
  EXPECT_THAT(contents(folder.file("rsd.json")),
              ::testing::HasSubstr(R"("hid_socket": ")" + folder.file("taken") + "\""));
  EXPECT_THAT(engine->output(), ::testing::HasSubstr("  while starting the input socket at " +
                                                      folder.file("taken") + "\n"));
  EXPECT_THAT(engine->output(), ::testing::Not(::testing::HasSubstr("control http://")));
}

TEST_F(ProcessEngine, ATakenControlPortMovesToAnotherOne) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, and the acceptor listens on it until the test ends,
  // so the engine is certain to find it taken.
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t taken = holder.local_endpoint().port();
  startEngine(taken);
  EXPECT_NE(port, taken);
  EXPECT_THAT(httpExchange(port, request("GET", "/status", {}, port)), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ProcessEngine, AnUnknownPhoneEndsTheEngineWithItsError) {
  // Started directly, as startEngine would pass the simulator's udid and wait for a control line
  // that this run never logs.
  engine.emplace(tessaray::testing::tessarayEnginePath(), std::vector<std::string>{"--udid", "not-a-phone"},
                 environment);
  EXPECT_EQ(engine->exitStatus(), 1);
  EXPECT_THAT(engine->output(), ::testing::HasSubstr("ERROR engine failed: no device not-a-phone over USB\n"
                                                     "Trace (outermost step first):\n"
                                                     "  while opening the tunnel (USB)\n"));
}

TEST_F(ProcessEngine, ASecondEngineForThePhoneExitsNamingTheFirstAndLeavesItsSockets) {
  startEngine();
  EngineProcess second(tessaray::testing::tessarayEnginePath(),
                       std::vector<std::string>{"--udid", phoneUdid, "--http-port", "0"}, environment);
  EXPECT_EQ(second.exitStatus(), 1);
  EXPECT_THAT(second.output(), ::testing::HasSubstr(" ERROR another engine (pid " + std::to_string(engine->pid()) +
                                                    ") is already running for " + phoneUdid + "; its lock is " +
                                                    folder.file(std::string("tessaray_") + phoneUdid + ".lock") + "\n"));
  // The refusal has to come before the tunnel, so that the second engine never touches the phone
  // that the first one is using.
  EXPECT_THAT(second.output(), ::testing::Not(::testing::HasSubstr("Tunnel up")));
  // The first engine still has its sockets and answers.
  ASSERT_TRUE(std::filesystem::is_socket(folder.file("hid.sock")));
  // Connecting proves more than the file's presence: a socket file left by a dead engine is still
  // there but refuses connections.
  EXPECT_NO_THROW(testing::ClientSocket::unix(folder.file("hid.sock")));
  EXPECT_NO_THROW(testing::ClientSocket::unix(folder.file("video.sock")));
  EXPECT_THAT(httpExchange(port, request("GET", "/status", {}, port)), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  // Once it has gone, however it went, the lock is free for the next one.
  engine->signal(SIGKILL);
  // Waits for the killed engine to be gone; its status does not matter here. Starting the next one
  // at once could still meet the old lock.
  engine->exitStatus();
  startEngine();
}

// An engine for another phone given the same files (the defaults of two engines started alike)
// takes none of them over: it ends before the tunnel, and the first keeps its sockets and its
// session file.
TEST_F(ProcessEngine, AnEngineForAnotherPhoneOnTheSameFilesExitsAndLeavesTheFirstWhole) {
  startEngine();
  const std::string sessionFile = contents(folder.file("rsd.json"));
  // The udid differs, so a lock kept per phone would not stop this engine. The lock beside the
  // input socket has to.
  EngineProcess second(tessaray::testing::tessarayEnginePath(),
                       std::vector<std::string>{"--udid", "another-phone", "--http-port", "0"}, environment);
  EXPECT_EQ(second.exitStatus(), 1);
  EXPECT_THAT(second.output(), ::testing::HasSubstr(" ERROR another engine (pid " + std::to_string(engine->pid()) +
                                                    ") uses " + folder.file("hid.sock") + "; its lock is " +
                                                    folder.file("hid.sock.lock") + "\n"));
  EXPECT_THAT(second.output(), ::testing::Not(::testing::HasSubstr("Tunnel up")));
  EXPECT_NO_THROW(testing::ClientSocket::unix(folder.file("hid.sock")));
  EXPECT_NO_THROW(testing::ClientSocket::unix(folder.file("video.sock")));
  EXPECT_EQ(contents(folder.file("rsd.json")), sessionFile);
  EXPECT_THAT(httpExchange(port, request("GET", "/status", {}, port)), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

// The lowest descriptor number the process has free: with that as its limit it can open none.
rlim_t lowestFreeDescriptor(pid_t pid) {
  std::set<rlim_t> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    open.insert(std::stoul(entry.path().filename().string()));
  }
  // New descriptors take the lowest free number, and the limit is one above the highest number
  // allowed. With 0, 1, 2 and 4 open the result is 3: as a limit it forbids 3 and everything
  // above, while the open 4 goes on working.
  rlim_t free = 0;
  while (open.contains(free)) ++free;
  return free;
}

// A video client's socket, connected (the engine's backlog takes it even when it cannot accept).
struct VideoClient {
  explicit VideoClient(const std::string& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure was zeroed, so the copied path ends in a zero byte as long as it is shorter
    // than sun_path. Longer paths must not be passed.
    std::memcpy(address.sun_path, path.data(), path.size());
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~VideoClient() { ::close(fd); }
  // The first byte the engine sends within the time, or none.
  std::optional<std::uint8_t> firstByte(std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    // Zero from poll means that the time ran out and a negative value that it failed; both count
    // as no byte. So does a connection closed by the engine, where recv below returns 0.
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::uint8_t byte = 0;
    if (::recv(fd, &byte, 1, 0) != 1) return std::nullopt;
    return byte;
  }
  int fd;
  bool connected = false;
};

TEST_F(ProcessEngine, ListenersRefuseConnectionsPastTheirBoundsAndStillAnswerStatus) {
  startEngine();
  const struct {
    std::string path;
    std::size_t bound;
  } listeners[] = {{folder.file("hid.sock"), hidConnectionBound}, {folder.file("video.sock"), rakoConnectionBound}};
  // Declared outside the loop so that the input connections stay open while the video listener is
  // filled: each listener has its own bound, and neither uses up the other's places.
  std::vector<testing::ClientSocket> held;
  for (const auto& listener : listeners) {
    SCOPED_TRACE(listener.path);
    for (std::size_t i = 0; i < listener.bound; ++i) held.push_back(testing::ClientSocket::unix(listener.path));
    // Admitted connections stay open; the next one is closed at once.
    EXPECT_EQ(held.back().readToEnd(200ms), std::nullopt);
    testing::ClientSocket refused = testing::ClientSocket::unix(listener.path);
    // An empty string means that the engine closed the connection without sending anything, while
    // nullopt above means that it was still open when the time ran out. Connecting itself
    // succeeds, as the system completes it before the engine decides.
    EXPECT_EQ(refused.readToEnd(5s), "");
  }
  EXPECT_THAT(httpExchange(port, request("GET", "/status", {}, port)), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  // A place given up is taken by the next client.
  held.pop_back();
  // Nothing reports that the engine has noticed the closed connection, so it gets a moment. The
  // one given up was the last added, a video client, which is why the next client tries the video
  // socket.
  std::this_thread::sleep_for(100ms);
  testing::ClientSocket next = testing::ClientSocket::unix(folder.file("video.sock"));
  EXPECT_EQ(next.readToEnd(200ms), std::nullopt);
}

TEST_F(ProcessEngine, AListenerOutOfDescriptorsServesAgainOnceItHasSome) {
  startEngine();
  rlimit normal {};
  ASSERT_EQ(::prlimit(engine->pid(), RLIMIT_NOFILE, nullptr, &normal), 0);
  // Copied so that only the soft limit changes. An unprivileged process may raise its soft limit
  // again up to the hard one, but could not restore a lowered hard limit.
  rlimit starved = normal;
  starved.rlim_cur = lowestFreeDescriptor(engine->pid());
  ASSERT_EQ(::prlimit(engine->pid(), RLIMIT_NOFILE, &starved, nullptr), 0);
  // Waits in the backlog while every accept fails.
  VideoClient client(folder.file("video.sock"));
  ASSERT_TRUE(client.connected);
  // Waiting for the logged failure makes sure that an accept really failed before the limit is
  // lifted; otherwise the test could pass without the engine ever running short.
  ASSERT_TRUE(engine->waitForLine("RAKO/3 socket accept failed: Too many open files", 5s)) << engine->output();
  ASSERT_EQ(::prlimit(engine->pid(), RLIMIT_NOFILE, &normal, nullptr), 0);

  const std::string hello("\x01RAK3\x03\x00\x00\x00", 9);
  // MSG_NOSIGNAL turns a connection closed by the engine into a failed send, where SIGPIPE would
  // end the whole test program.
  ASSERT_EQ(::send(client.fd, hello.data(), hello.size(), MSG_NOSIGNAL), 9);
  EXPECT_EQ(client.firstByte(10s), rakoBindKind) << engine->output();
  EXPECT_THAT(httpExchange(port, request("GET", "/status", {}, port)), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ProcessEngine, DefaultPathsLieInAPrivateFolderWhereTheApplicationFindsThem) {
  // Replaces the fixture's map whole, which drops the explicit paths, so the engine has to fall
  // back on its defaults under XDG_RUNTIME_DIR.
  environment = {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + simulator->usbmuxSocket()},
                 {"XDG_RUNTIME_DIR", folder.path().string()}};
  startEngine();
  const std::string privateFolder = folder.file("tessaray");
  struct stat info {};
  // lstat does not follow links, so the check below is true for a real folder but not for a link
  // to one.
  ASSERT_EQ(::lstat(privateFolder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (const char* name : {"tessaray_hid.sock", "tessaray_video.sock"}) {
    EXPECT_TRUE(std::filesystem::is_socket(privateFolder + "/" + name)) << name;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(privateFolder + "/tessaray_rsd.json"));

  // The application, by its own rule, finds the session file and the sockets it names there.
  tessaray::testing::EnvironmentScope application;
  // The application's code runs inside this test program, so it reads this program's environment
  // and not the map given to the engine. Both must name the same runtime folder.
  application.set("XDG_RUNTIME_DIR", folder.path().string());
  application.set("TESSARAY_RSD_PATH", std::nullopt);
  EXPECT_EQ(tessaray::RsdSession::metaPath(), privateFolder + "/tessaray_rsd.json");
  const std::optional<tessaray::RsdSession> session = tessaray::CoreDeviceBridge::loadSession(tessaray::RsdSession::metaPath());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->hidSocketPath, tessaray::RsdSession::defaultHidSocketPath());
  EXPECT_EQ(session->videoSocketPath, tessaray::RsdSession::defaultVideoSocketPath());
  // The comparisons above set the engine's paths against the application's own. This one ties them
  // to the expected folder, so that both sides agreeing on a wrong place would still fail.
  EXPECT_EQ(session->hidSocketPath, privateFolder + "/tessaray_hid.sock");
}

TEST(ProcessEnginePrivateFolder, ALinkedOrOpenFolderIsRefusedBeforeAnythingIsWritten) {
  if (tessaray::testing::tessarayEnginePath().empty()) GTEST_SKIP() << "this build has no TessarayEngine";
  tessaray::testing::TempDir folder;
  const struct {
    const char* name;
    std::function<void(const std::string& privateFolder)> prepare;
    std::string message;
  } cases[] = {
      {"link",
       [&](const std::string& at) {
         // The link's target is itself a folder with mode 0700, so what the engine refuses is the
         // link and not the place it leads to.
         std::filesystem::create_directory(folder.file("elsewhere"));
         ::chmod(folder.file("elsewhere").c_str(), 0700);
         std::filesystem::create_directory_symlink(folder.file("elsewhere"), at);
       },
       " is a symbolic link, not a private folder; remove it\n"},
      {"open",
       [](const std::string& at) {
         // The mode of a new folder depends on the umask, so it is set explicitly afterwards; the
         // message expected below names 0755.
         std::filesystem::create_directory(at);
         ::chmod(at.c_str(), 0755);
       },
       " is open to other users (mode 0755); it must be 0700\n"},
      {"file", [](const std::string& at) { std::ofstream(at) << "x"; }, " is not a folder; remove it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string runtime = folder.file(c.name);
    std::filesystem::create_directory(runtime);
    c.prepare(runtime + "/tessaray");
    EngineProcess engine(tessaray::testing::tessarayEnginePath(), {"--udid", phoneUdid},
                         {{"XDG_RUNTIME_DIR", runtime}});
    EXPECT_EQ(engine.exitStatus(), 1);
    EXPECT_THAT(engine.output(), ::testing::HasSubstr(" ERROR " + runtime + "/tessaray" + c.message));
  }
  // The link led here, so a file in this folder would mean that the engine had written through the
  // link before refusing it.
  EXPECT_TRUE(std::filesystem::is_empty(folder.file("elsewhere")));
}

}  // namespace process_engine_tests
}  // namespace
}  // namespace tessaray_engine
