// MirrorEngine in this process against the fake phone: the start order, the session file, the
// control API's routes and reply bytes, the bound input handlers and the shut-down. The engine
// runs on an io thread of its own, as in the program; the test talks to it over real sockets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "EngineTestSupport.h"
#include "HidTestSupport.h"
#include "TestSupport/TempDir.h"
#include "failure_trace.h"
#include "fake_backend.h"
#include "live_mirror.h"

namespace tessaray_engine {
namespace {

using namespace std::chrono_literals;
using device_services::DeviceServicesError;
using device_services::DeviceServicesErrorKind;
using device_services::FakeButton;
using device_services::FakeDeviceServices;
using device_services::FakeOperation;
using device_services::FakeTouch;
using device_services::TouchKind;
using testing::httpExchange;
using testing::replyBody;
using testing::replyBytes;
using testing::request;

// The /status body of an engine that has received no video yet, compared byte for byte, so the key
// order and the spaces count too. It holds while the fixture keeps the foreground monitor at
// "starting" and video publishing is off; with publishing on, a "native" object follows the
// foreground.
constexpr const char* initialStatus =
    R"({"ok": true, "video": false, "w": 0, "h": 0, "music_safe": false, "frames_emitted": 0, "packets_received": 0, "frames_decoded": 0, )"
    R"("resting": false, )"
    R"("foreground": {"available": false, "fresh": false, "monitor": "starting", "bundleId": null, )"
    R"("name": null, "state": "unknown", "timestamp": null}})";

// Reads in binary so that no byte is changed. A file that can't be opened gives an empty string,
// not an exception, so a missing file shows up as a failed comparison in the test.
std::string contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A UDP socket on 127.0.0.1 standing in for the phone's RTCP port.
class RtcpPeer {
 public:
  // The address is zeroed before use, so the port given to bind is 0 and the system picks a free
  // one. getsockname then reads the chosen port back, in network byte order, for port() to hand to
  // the fake's stream answer.
  RtcpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname takes the buffer's size in this variable and writes the real length back, so it
    // can't be a constant.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RtcpPeer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // The next datagram, or none within the timeout.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    // recv alone would block for ever when nothing is sent. poll bounds the wait, and both its
    // results of 0 (timeout) and below 0 (error) count as no datagram.
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char datagram[1500];
    const ssize_t got = ::recv(fd_, datagram, sizeof datagram, 0);
    return got < 0 ? std::nullopt : std::optional<std::string>(std::string(datagram, static_cast<std::size_t>(got)));
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Two threads meet here. The fake, the tunnel and the engine live on the io thread, so once that
// work is under way the tests reach them through io.call or io.await, while the test thread itself
// does the blocking socket exchanges. Settings in config, and fake answers that the start depends
// on, must be in place before startEngine.
class MirrorEngineTest : public ::testing::Test {
 protected:
  MirrorEngineTest() {
    // Several tests look for debug lines in the captured log, which the info threshold would drop.
    // The destructor puts info back for the tests that follow.
    engine_log::setThreshold(LogLevel::debug);
    fake.emplace(io.executor());
    // The foreground monitor waits at its connection, so the status keeps its initial foreground
    // object (the monitor and the app launch have suites of their own).
    fake->setLatency(FakeOperation::connectInstruments, std::chrono::hours(1));
    // Each path lies in the test's own temporary folder, so sockets and session files of different
    // tests can't meet.
    config.hidSocketPath = folder.file("hid.sock");
    config.sessionFilePath = folder.file("rsd.json");
    config.videoSocketPath = folder.file("video.sock");
    config.videoShmPath = folder.file("video.shm");
  }

  // Takes things down from user to used: the engine, which was given a reference to the tunnel,
  // then the tunnel, then the fake that opened it. The resets run on the io thread, where these
  // objects do their work, and before the io member itself is destroyed.
  ~MirrorEngineTest() override {
    // A test that has already seen run() end must not wait for it again: the promise gives out its
    // future once, and a second get_future throws.
    if (running) stopEngine();
    io.call([&] { engine.reset(); });
    if (tunnel) io.await<void>([&] { return tunnel->close(); });
    io.call([&] {
      tunnel.reset();
      fake.reset();
    });
    engine_log::setThreshold(LogLevel::info);
  }

  // Opens the tunnel and starts the engine; with serve, waits until it serves.
  void startEngine(std::uint16_t httpPort = 0, bool serve = true) {
    // The request is captured by reference, which works because await keeps this function, and so
    // the local, in place until the tunnel is open.
    const device_services::TunnelRequest tunnelRequest{"fake-udid", device_services::ConnectionType::usb, true};
    tunnel = io.await<std::unique_ptr<device_services::Tunnel>>([&] { return fake->openTunnel(tunnelRequest); });
    // Answers none for every variable, so the settings of the machine running the tests can't
    // change the result. Counting the reads of the framebuffer path tells the tests how often the
    // session file was put together: once in a plain start, twice when the port has to move.
    const EnvironmentLookup lookup = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "TESSARAY_FB_PATH") ++framebufferReads;
      return std::nullopt;
    };
    io.call([&] {
      engine.emplace(io.executor(), *tunnel, config, httpPort, lookup);
      // The completion handler gets a null pointer when run() returns normally and the exception
      // when it throws. The promise carries either one over to the test thread.
      asio::co_spawn(io.io(), engine->run(), [this](std::exception_ptr failure) { finished.set_value(failure); });
    });
    // Set before the wait below, so that the destructor still stops the engine when the start
    // doesn't get as far as serving.
    running = true;
    // Tests whose start hangs or fails pass serve as false and watch the engine themselves; port
    // then stays 0, so get and post are of no use to them.
    if (!serve) return;
    io.await<void>([&] { return engine->untilServing(); });
    port = io.call([&] { return engine->httpPort(); });
    // A failed ASSERT leaves this helper, not the test that called it, so the test's later lines
    // still run and fail in their turn.
    ASSERT_NE(port, 0) << "the engine did not serve";
  }

  // Stops the engine and answers what run() ended with.
  std::exception_ptr stopEngine() {
    // Asking for the stop happens on the io thread, but the wait happens here on the test thread.
    // Waiting inside the call would block the very thread run() needs to finish.
    io.call([&] { engine->stop(); });
    return runEnd();
  }

  // Used directly by tests in which the engine ends by itself. It can be called once per test,
  // because the future can be taken from the promise once; clearing running keeps the destructor
  // from coming here again.
  std::exception_ptr runEnd() {
    std::future<std::exception_ptr> ended = finished.get_future();
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
    running = false;
    return ended.get();
  }

  // Gives the raw reply, status line and headers included, for comparison with replyBytes. An
  // empty string means the engine closed the connection without answering.
  std::string post(std::string_view path, std::string_view body) {
    return httpExchange(port, request("POST", path, body, port));
  }
  std::string get(std::string_view path) { return httpExchange(port, request("GET", path, {}, port)); }

  // A snapshot taken on the io thread, so it can't catch the fake halfway through a change. It
  // doesn't follow later events; a test that waits for something has to call it again.
  device_services::FakeRecord record() {
    return io.call([&] { return fake->record(); });
  }

  testing::LogCapture log;
  tessaray::testing::TempDir folder;
  // Declared before the fake, the tunnel and the engine, so it is destroyed after them: members go
  // in reverse order.
  testing::IoThread io;
  std::optional<FakeDeviceServices> fake;
  std::unique_ptr<device_services::Tunnel> tunnel;
  EngineConfig config;
  std::optional<MirrorEngine> engine;
  std::promise<std::exception_ptr> finished;
  bool running = false;
  std::uint16_t port = 0;
  // Atomic because the lookup raises it on the io thread while the test reads it on its own.
  std::atomic<int> framebufferReads{0};
};

TEST_F(MirrorEngineTest, StartsTheStreamWritesTheSessionFileThenListens) {
  startEngine();
  const device_services::FakeRecord sent = record();
  ASSERT_EQ(sent.streamRequests.size(), 1u);
  const device_services::StreamRequest& stream = sent.streamRequests[0];
  EXPECT_EQ(stream.receiverAddress, "127.0.0.1");
  EXPECT_NE(stream.receiverPort, 0);
  EXPECT_EQ(stream.senderAddress, "127.0.0.1");
  EXPECT_EQ(stream.displayId, 1);
  // The pattern of a random (version 4) UUID in capitals: the third group begins with the version
  // digit 4, the fourth with 8, 9, A or B.
  EXPECT_THAT(stream.sessionIdentifier, ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
  EXPECT_TRUE(stream.rtcpFeedback);
  EXPECT_FALSE(stream.longTermReferences);

  EXPECT_EQ(contents(config.sessionFilePath),
            R"({"host": "127.0.0.1", "ports": {"com.apple.coredevice.displayservice": 49152, )"
            R"("com.apple.coredevice.hid.universalhidservice": 49153, "com.apple.coredevice.hid.indigo": 49154}, )"
            R"("hid_socket": ")" + config.hidSocketPath + R"(", "video_socket": ")" + config.videoSocketPath +
                R"(", "video_shm": ")" + config.videoShmPath +
                R"(", "video_transport": "unix", "fb_path": "/tmp/tessaray_zero.fb", )"
                R"("fb_meta": "/tmp/tessaray_zero_shm.json"})");
  // With port 0 there is no taken port to move away from, so the session file is written once.
  // ATakenPort... below expects 2 for the same counter.
  EXPECT_EQ(framebufferReads, 1);

  const std::vector<std::string> lines = log.at(LogLevel::info);
  // A line that isn't in the log gets the position lines.size(), one past the last.
  const auto position = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) - lines.begin();
  };
  const auto video = position("live video up: 390x844 HEVC → FFmpeg BGRA");
  const auto input = position("HID unix socket " + config.hidSocketPath);
  const auto control = position("control http://127.0.0.1:" + std::to_string(port) + "/");
  // The three comparisons also prove that each line is there. The last puts control below
  // lines.size(), so it was found, and the other two are smaller still; a missing video line would
  // get lines.size() and fail the first comparison.
  EXPECT_LT(video, input);
  EXPECT_LT(input, control);
  EXPECT_LT(control, static_cast<long>(lines.size())) << ::testing::PrintToString(lines);
  EXPECT_TRUE(std::filesystem::is_socket(config.hidSocketPath));
}

TEST_F(MirrorEngineTest, StatusBytesAndTheRoutesThatDoNotExist) {
  startEngine();
  EXPECT_EQ(get("/status"), replyBytes(200, initialStatus));
  // The query string takes no part in choosing the route.
  EXPECT_EQ(get("/status?since=1"), replyBytes(200, initialStatus));
  // A known path with the wrong method gets the same 404 as an unknown path, not a 405. The
  // oversized request further down announces 5000 bytes but sends none, so its 413 has to come
  // from the header alone.
  const std::string notFound = replyBytes(404, R"({"error": "not found"})");
  EXPECT_EQ(post("/status", ""), notFound);
  EXPECT_EQ(get("/touch"), notFound);
  EXPECT_EQ(httpExchange(port, request("PUT", "/key", "{}", port)), notFound);
  EXPECT_EQ(get("/"), notFound);
  EXPECT_EQ(get("/open-app"), notFound);
  // The app launch's body limit holds already.
  EXPECT_EQ(httpExchange(port, "POST /open-app HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000\r\n\r\n"),
            replyBytes(413, R"({"ok": false, "error": {"code": "request_too_large", )"
                            R"("message": "request body exceeds 4096 bytes"}})"));
}

TEST_F(MirrorEngineTest, TheAppLaunchRouteLaunchesAndTheStatusReportsTheAppInFront) {
  // Undoes the fixture's one-hour delay so that the monitor can connect. It has to happen before
  // the engine starts, or the monitor would already be waiting out the old delay.
  io.call([&] { fake->setLatency(FakeOperation::connectInstruments, std::chrono::seconds(0)); });
  startEngine();
  // Each call makes a new /status request, so the loop below sees the monitor's progress.
  const auto foreground = [&] { return nlohmann::json::parse(replyBody(get("/status")))["foreground"]; };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The engine serves before the monitor has to be connected, hence the polling. If the deadline
  // passes, the loop just ends and the expectation after it reports the failure.
  while (foreground()["monitor"] != "connected" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(foreground()["bundleId"], "com.apple.springboard");

  const std::string launched = post("/open-app", R"({"name": "maps"})");
  EXPECT_THAT(launched, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  // Compared by its beginning, since the foreground object goes on with a state and a timestamp
  // that differs from run to run.
  EXPECT_THAT(replyBody(launched),
              ::testing::StartsWith(R"({"ok": true, "action": "open_app", "requested": "maps", "name": "Maps", )"
                                    R"("bundleId": "com.apple.Maps", "pid": 1000, "launchAccepted": true, )"
                                    R"("foregroundConfirmed": true, "foreground": {"available": true, "fresh": true, )"
                                    R"("monitor": "connected", "bundleId": "com.apple.Maps", "name": "Maps", )"));
  EXPECT_EQ(foreground()["bundleId"], "com.apple.Maps");
  EXPECT_EQ(post("/open-app", "{}"),
            replyBytes(400, R"({"ok": false, "error": {"code": "invalid_request", )"
                            R"("message": "provide exactly one of name or bundleId"}})"));

  EXPECT_EQ(stopEngine(), nullptr);
  // The one connection left is the tunnel, which the fixture closes.
  EXPECT_EQ(io.call([&] { return fake->openConnections(); }), 1) << "the monitor's service ends with the engine";
}

TEST_F(MirrorEngineTest, InputRoutesReachThePhoneWithTheirDefaults) {
  startEngine();
  const std::string ok = replyBytes(200, R"({"ok": true})");
  EXPECT_EQ(post("/touch", R"({"type": "contact", "x": 100, "y": "200"})"), ok);
  // Shows three conversions at once: a missing type means contact, 5.9 is cut to 5 and true
  // becomes 1.
  EXPECT_EQ(post("/touch", R"({"x": 5.9, "y": true})"), ok);
  // Missing coordinates become 0. The next line's "lift" also reaches the phone as a release, with
  // its own coordinates kept.
  EXPECT_EQ(post("/touch", R"({"type": "release"})"), ok);
  EXPECT_EQ(post("/touch", R"({"type": "lift", "x": 7, "y": 8})"), ok);
  EXPECT_EQ(post("/button", R"({"name": "home"})"), ok);
  EXPECT_EQ(post("/button", R"({"name": "home", "state": "release"})"), ok);
  // A name without a known usage is still answered with ok, but nothing is sent: the list of
  // buttons below holds just the two home events.
  EXPECT_EQ(post("/button", R"({"name": "power"})"), ok);
  // Mods 5 is 1 + 4, Shift and Option, so the report holds 4 with 0xE1 and 0xE2. The key up on the
  // next line gives its usage as the string "4"; it still names the same key, and the report
  // becomes empty.
  EXPECT_EQ(post("/key", R"({"usage": 4, "mods": 5})"), ok);
  EXPECT_EQ(post("/key", R"({"down": false, "usage": "4", "mods": 5})"), ok);
  EXPECT_EQ(post("/key", R"({"char": "A"})"), ok);
  EXPECT_EQ(post("/key", R"({"char": 5})"), ok);  // the character "5"
  EXPECT_EQ(post("/keyboard-reset", "not even JSON"), ok);

  const device_services::FakeRecord sent = record();
  // The warm-up's release and empty report come first.
  EXPECT_THAT(sent.touches, ::testing::ElementsAre(FakeTouch{TouchKind::release, 32768, 32768},
                                                    FakeTouch{TouchKind::contact, 100, 200},
                                                    FakeTouch{TouchKind::contact, 5, 1},
                                                    FakeTouch{TouchKind::release, 0, 0},
                                                    FakeTouch{TouchKind::release, 7, 8}));
  EXPECT_THAT(sent.buttons, ::testing::ElementsAre(FakeButton{12, 64, true}, FakeButton{12, 64, false}));
  std::vector<std::set<std::uint16_t>> reports;
  for (const auto& report : sent.keyboardReports) reports.push_back(report.heldUsages);
  // Read in order: the warm-up, the press with mods 5, its release, "A" as usage 4 with Shift, "5"
  // added, and the reset. The reset empties the keyboard without needing a readable body.
  EXPECT_THAT(reports, ::testing::ElementsAre(std::set<std::uint16_t>{}, std::set<std::uint16_t>{4, 0xE1, 0xE2},
                                              std::set<std::uint16_t>{},
                                              std::set<std::uint16_t>{4, 0xE1},
                                              // "5" pressed while "A" is held: without A's shift.
                                              std::set<std::uint16_t>{4, 0x22}, std::set<std::uint16_t>{}));
}

TEST_F(MirrorEngineTest, AKeyThePhoneRefusesIsAnsweredWithTheRefusalAndTypingGoesOn) {
  startEngine();
  io.call([&] {
    // Set after the start, because the warm-up sends a keyboard report of its own and would
    // otherwise use up the single failure.
    fake->failNext(device_services::FakeOperation::sendKeyboardReport,
                   std::make_exception_ptr(device_services::DeviceServicesError(
                       device_services::DeviceServicesErrorKind::refused, "usages must be 0 to 255")));
  });
  EXPECT_EQ(post("/key", R"({"usage": 300})"),
            replyBytes(502, R"({"ok": false, "error": {"code": "key_refused", "message": "usages must be 0 to 255"}})"));
  EXPECT_EQ(post("/key", R"({"usage": 4})"), replyBytes(200, R"({"ok": true})"));
  std::vector<std::set<std::uint16_t>> reports;
  for (const auto& report : record().keyboardReports) reports.push_back(report.heldUsages);
  // The refused report isn't in the record, and the last one holds 4 alone. Had the engine kept
  // the refused key as held, 300 would be in that set as well.
  EXPECT_THAT(reports, ::testing::ElementsAre(std::set<std::uint16_t>{}, std::set<std::uint16_t>{4}));
}

TEST_F(MirrorEngineTest, PictureRefreshAndMusicSafeAnswerWithTheirValue) {
  startEngine();
  // The values are read by truthiness, not as strict booleans: 1 and "yes" count as true, an empty
  // array and a missing key as false. The reply gives the converted value.
  EXPECT_EQ(post("/instant", R"({"hard": 1})"), replyBytes(200, R"({"ok": true, "hard": true})"));
  EXPECT_EQ(post("/instant", "{}"), replyBytes(200, R"({"ok": true, "hard": false})"));
  EXPECT_EQ(post("/music-safe", R"({"on": "yes"})"), replyBytes(200, R"({"ok": true, "on": true})"));
  EXPECT_THAT(replyBody(get("/status")), ::testing::HasSubstr(R"("music_safe": true)"));
  EXPECT_EQ(post("/music-safe", R"({"on": []})"), replyBytes(200, R"({"ok": true, "on": false})"));
  EXPECT_THAT(replyBody(get("/status")), ::testing::HasSubstr(R"("music_safe": false)"));
}

TEST_F(MirrorEngineTest, ABodyThatDoesNotConvertClosesWithoutAReply) {
  startEngine();
  // Covers an empty body, JSON that is cut short, JSON that isn't an object, and values that don't
  // convert. 70000 is a valid number but above 65535, the largest 16-bit coordinate. An explicit
  // null fails too, whereas a missing coordinate becomes 0.
  const std::pair<const char*, const char*> cases[] = {
      {"/touch", ""},                      {"/touch", "[1, 2]"},          {"/touch", R"({"x": "abc"})"},
      {"/touch", R"({"x": null})"},        {"/touch", R"({"x": 70000})"},  {"/key", R"({"usage": 1e10})"},
      {"/key", R"({"mods": {}})"},         {"/button", "{"},              {"/instant", "\"hard\""},
      {"/music-safe", "tru"},
  };
  for (const auto& [path, body] : cases) EXPECT_EQ(post(path, body), "") << path << " " << body;
  // None of the bad bodies left a trace at the phone, not even a touch with default values.
  EXPECT_THAT(record().touches, ::testing::ElementsAre(FakeTouch{TouchKind::release, 32768, 32768}));  // the warm-up's
  EXPECT_THAT(log.at(LogLevel::debug), ::testing::Contains(::testing::StartsWith("http error: ")));
}

TEST_F(MirrorEngineTest, PictureLossRequestGoesToTheStreamsRtcpPort) {
  RtcpPeer phone;
  io.call([&] {
    // Must come before the start, which reads the answer. It points the engine's feedback at the
    // test's own socket and fixes both SSRCs, so that the whole packet can be foretold.
    fake->setStreamAnswer({{"connection",
                            {{"streamConfig",
                              {{"SourcePort", phone.port()},
                               {"RemoteSSRC", 0x01020304},
                               {"LocalSSRC", 0x0A0B0C0D},
                               {"CustomWidth", 390},
                               {"CustomHeight", 844}}}}}});
  });
  startEngine();
  // The length is given because the text holds a zero byte, where a plain C string would end. The
  // header is RTCP version 2 with format 1, type 206 and length 2, meaning three 32-bit words less
  // one, so 12 bytes. RemoteSSRC follows, then LocalSSRC.
  const std::string pictureLoss("\x81\xce\x00\x02\x01\x02\x03\x04\x0a\x0b\x0c\x0d", 12);
  // Each receive takes one datagram off the queue. The request from the start has to be consumed
  // here, or it would pass for the answer to the next refresh.
  EXPECT_EQ(phone.receive(2s), pictureLoss) << "the stream's start asks for a key frame";
  post("/instant", "{}");
  EXPECT_EQ(phone.receive(2s), pictureLoss);
  // A hard refresh rebuilds the decoder instead and, while nothing streams, asks for nothing.
  post("/instant", R"({"hard": true})");
  // Proving that nothing comes costs the full wait on each good run, so it is much shorter than
  // the 2 s allowed for a packet that is expected.
  EXPECT_EQ(phone.receive(200ms), std::nullopt);
  // The input socket's picture refresh takes the same road.
  testing::ClientSocket input = testing::ClientSocket::unix(config.hidSocketPath);
  input.send(std::string("\x03\x00", 2));
  EXPECT_EQ(phone.receive(2s), pictureLoss);
}

TEST_F(MirrorEngineTest, ALostDisplayConnectionStartsTheStreamAgainWithItsBackOff) {
  startEngine();
  io.call([&] {
    // The failure is armed before the connection is dropped and in the same call on the io thread,
    // so the restart can't slip in between and connect at the first try.
    fake->failNext(FakeOperation::connectDisplay,
                   std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::connection_refused))));
    fake->dropConnections(std::make_error_code(std::errc::connection_reset), FakeOperation::connectDisplay);
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && record().streamRequests.size() < 2) std::this_thread::sleep_for(5ms);
  // Stops the test here when there was no second stream, since the lines below index both
  // requests.
  ASSERT_EQ(record().streamRequests.size(), 2u);
  // The first of the three is the connection made at the start.
  EXPECT_EQ(io.call([&] { return fake->calls(FakeOperation::connectDisplay); }), 3) << "one failed restart, then one more";
  EXPECT_NE(record().streamRequests[0].sessionIdentifier, record().streamRequests[1].sessionIdentifier);
  EXPECT_THAT(log.at(LogLevel::warning),
              ::testing::Contains("live video lost (the display service connection ended), restarting the stream"));
  EXPECT_THAT(log.at(LogLevel::debug), ::testing::Contains(::testing::StartsWith("restarting the stream failed: ")));
  EXPECT_THAT(log.at(LogLevel::info), ::testing::Contains("live video up again: 390x844"));
  EXPECT_EQ(stopEngine(), nullptr);
}

TEST_F(MirrorEngineTest, TheInputSocketRunsTheEnginesHandlers) {
  startEngine();
  testing::ClientSocket input = testing::ClientSocket::unix(config.hidSocketPath);
  input.send(std::string("\x04\x01", 2));                  // music-safe on
  // The coordinates are little-endian: 00 80 is 0x8000, or 32768, and 00 fa is 0xFA00, or 64000.
  // The explicit lengths keep the zero bytes in the messages.
  input.send(std::string("\x01\x01\x00\x80\x00\xfa", 6));  // contact at 32768, 64000
  // The byte after the message type is the length of the name, 4 for "home", and the last byte is
  // the state, which makes 7 bytes in all.
  input.send(std::string("\x02\x04home\x01", 7));          // home pressed
  // Nothing is read back from this socket, so the test waits for an effect. The button is sent
  // last, so once it is recorded the two messages ahead of it should show as well.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline && record().buttons.empty()) std::this_thread::sleep_for(5ms);
  EXPECT_THAT(replyBody(get("/status")), ::testing::HasSubstr(R"("music_safe": true)"));
  const device_services::FakeRecord sent = record();
  EXPECT_THAT(sent.touches, ::testing::ElementsAre(FakeTouch{TouchKind::release, 32768, 32768},
                                                    FakeTouch{TouchKind::contact, 32768, 64000}));
  EXPECT_THAT(sent.buttons, ::testing::ElementsAre(FakeButton{12, 64, true}));
}

TEST_F(MirrorEngineTest, ATakenPortMovesToOneTheSystemChoosesAndRewritesTheSessionFile) {
  asio::io_context other;
  // Port 0 makes the system choose a free port, and this acceptor goes on holding it until the
  // test ends. Its io_context need not run: the constructor already binds and listens.
  asio::ip::tcp::acceptor holder(other, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t taken = holder.local_endpoint().port();
  startEngine(taken);
  EXPECT_NE(port, taken);
  // The second read belongs to the session file being written again after the move to another
  // port.
  EXPECT_EQ(framebufferReads, 2);
  EXPECT_THAT(log.at(LogLevel::info), ::testing::Contains("control http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(get("/status"), replyBytes(200, initialStatus));
}

TEST_F(MirrorEngineTest, StopEndsServingAndClosesWhatItOpened) {
  startEngine();
  EXPECT_EQ(stopEngine(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(config.hidSocketPath));
  // The port number is kept from the start, so this tries the very address that served before; the
  // refused connection surfaces as an exception.
  EXPECT_THROW(testing::ClientSocket::tcp(port), std::runtime_error);
  // Only the tunnel, which is the entry's to close, is left open.
  EXPECT_EQ(io.call([&] { return fake->openConnections(); }), 1);
  // The session file outlives the engine.
  EXPECT_TRUE(std::filesystem::exists(config.sessionFilePath));
}

TEST_F(MirrorEngineTest, AStopDuringTheStartCancelsIt) {
  {
    // The inner scope closes the stream, so the text is on disk before the engine starts.
    std::ofstream stale(config.sessionFilePath);
    stale << "stale";
  }
  // An hour is far longer than the test waits, so the start can't complete by itself and the end
  // of run() must come from the cancellation.
  io.call([&] { fake->setLatency(FakeOperation::startStream, std::chrono::hours(1)); });
  startEngine(0, false);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Without this wait the stop could arrive before the start has reached the stream request, and
  // the test would cover an earlier moment than it means to.
  while (std::chrono::steady_clock::now() < deadline &&
         io.call([&] { return fake->calls(FakeOperation::startStream); }) == 0) {
    std::this_thread::sleep_for(5ms);
  }
  // The stale file stays until the stream has started.
  EXPECT_EQ(contents(config.sessionFilePath), "stale");
  // A start that is cancelled by a stop counts as a normal end, not as a failure.
  EXPECT_EQ(stopEngine(), nullptr);
  EXPECT_EQ(contents(config.sessionFilePath), "stale");
  EXPECT_FALSE(std::filesystem::exists(config.hidSocketPath));
  EXPECT_EQ(io.call([&] { return fake->openConnections(); }), 1);
}

TEST_F(MirrorEngineTest, AFailedStartShutsDownWhatHadStarted) {
  // The folder "missing" is never made, so the socket can't be created there. The stream and the
  // session file come earlier in the start and have already succeeded by then.
  config.hidSocketPath = folder.file("missing/hid.sock");
  startEngine(0, false);
  const std::exception_ptr failure = runEnd();
  ASSERT_NE(failure, nullptr);
  // The newlines on both sides make this match a whole line of the trace, not a part of one.
  EXPECT_THAT(failureReport(failure), ::testing::HasSubstr("\n  while starting the input socket at " +
                                                           config.hidSocketPath + "\n"));
  // Written before the input socket was to listen; the control API never listened.
  EXPECT_THAT(contents(config.sessionFilePath), ::testing::HasSubstr(R"("hid_socket": ")" + config.hidSocketPath));
  EXPECT_EQ(io.call([&] { return engine->httpPort(); }), 0);
  EXPECT_EQ(io.call([&] { return fake->openConnections(); }), 1);
}

TEST_F(MirrorEngineTest, ARefusedDisplayServiceFailsTheStartBeforeAnyFile) {
  io.call([&] {
    // Fails each connection attempt and not just the next, so the outcome doesn't depend on how
    // often the start tries.
    fake->failAlways(FakeOperation::connectDisplay,
                     std::make_exception_ptr(DeviceServicesError(DeviceServicesErrorKind::refused, "display busy")));
  });
  startEngine(0, false);
  const std::exception_ptr failure = runEnd();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failureMessage(failure), "display busy");
  EXPECT_THAT(failureReport(failure), ::testing::HasSubstr("\n  while starting the video stream\n"));
  // The video stream comes first in the start, so its failure leaves neither the session file nor
  // the input socket behind.
  EXPECT_FALSE(std::filesystem::exists(config.sessionFilePath));
  EXPECT_FALSE(std::filesystem::exists(config.hidSocketPath));
}

TEST_F(MirrorEngineTest, WithVideoPublishingTheVideoSocketListensAndTheStatusCarriesNative) {
  config.videoPublishing = true;
  startEngine();
  // The word struct is needed because stat is also the name of the function called below.
  struct stat info {};
  ASSERT_EQ(::stat(folder.file("video.sock").c_str(), &info), 0);
  // The mask leaves the permission bits and drops the file type. 0600 lets the owner alone read
  // and write, so other users can't connect.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_THAT(replyBody(get("/status")),
              ::testing::EndsWith(R"(, "native": {"codec": "rako3", "transport": "unix+shm", "geometry": "-", )"
                                  R"("slots": 4, "credits": 2, "ring_mb": 0.0, "sent": 0, "skipped_nocredit": 0, )"
                                  R"("row_by_row_copies": 0, "copy": {"p50_ms": 0.0, "p95_ms": 0.0, "samples": 0.0}, )"
                                  R"("display": {"p50_ms": 0.0, "p95_ms": 0.0, "samples": 0.0}}})"));
  EXPECT_EQ(stopEngine(), nullptr);
  EXPECT_NE(::stat(folder.file("video.sock").c_str(), &info), 0) << "the shut-down removes the socket";
}

TEST_F(MirrorEngineTest, NoPeerAddressMeansNoSessionFileButTheEngineRuns) {
  io.call([&] {
    // Replaces what the tunnel will report by a discovery with a port but no peer address, before
    // startEngine opens the tunnel. The session file begins with the host, so it can't be written;
    // that is logged at debug level and the start goes on.
    device_services::ServiceDiscovery discovery;
    discovery.ports.emplace(std::string(device_services::universalHidServiceName), 49153);
    fake->setDiscovery(discovery);
  });
  startEngine();
  EXPECT_FALSE(std::filesystem::exists(config.sessionFilePath));
  EXPECT_THAT(log.at(LogLevel::debug), ::testing::Contains("rsd meta write failed: the tunnel reported no peer address"));
  EXPECT_EQ(get("/status"), replyBytes(200, initialStatus));
}

}  // namespace
}  // namespace tessaray_engine
