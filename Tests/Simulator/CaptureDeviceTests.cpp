// The capture device: its device list, and its socket byte by byte.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "CaptureDeviceList.h"
#include "FrameStampCodec.h"
#include "PhoneModel.h"
#include "SimulatorTestSupport.h"

namespace {
namespace capture_device_tests {

using namespace simtest;

TEST(CaptureDeviceList, KindsInOrderWithStableIdentities) {
  struct Case {
    const char* spec;
    std::vector<std::string> ids;  // empty with valid false: refused
    bool valid = true;
  };
  const std::vector<Case> cases{
      {"muxed", {"U"}},
      {"", {}},
      {"video,muxed,muxed", {"simulator-camera-1", "U", "U-2"}},
      {"muxed,video,video", {"U", "simulator-camera-1", "simulator-camera-2"}},
      {"muxed,", {}, false},
      {",muxed", {}, false},
      {"audio", {}, false},
      {"muxed,muxed,muxed,muxed,muxed,muxed,muxed,muxed,muxed", {}, false},
  };
  for (const auto& c : cases) {
    const auto list = phonesim::CaptureDeviceList::parse(c.spec, "U", "Phone");
    ASSERT_EQ(list.has_value(), c.valid) << c.spec;
    if (!list) continue;
    std::vector<std::string> ids;
    for (const auto& entry : list->entries()) ids.push_back(entry.uniqueID);
    EXPECT_EQ(ids, c.ids) << c.spec;
  }
  const auto two = phonesim::CaptureDeviceList::parse("video,muxed,muxed", "U", "Phone");
  EXPECT_EQ(two->entries()[0].toJson().dump(),
            R"({"uniqueID":"simulator-camera-1","localizedName":"Simulator Camera","mediaTypes":["video"]})");
  EXPECT_EQ(two->entries()[2].localizedName, "Phone 2");
  EXPECT_EQ(two->entries()[2].toJson()["mediaTypes"].dump(), R"(["video","muxed"])");
}

struct CaptureSocket : ::testing::Test {
  explicit CaptureSocket(std::vector<std::string> moreArguments = {"--capture-devices", "video,muxed"})
      : simulator(withSocket(path, std::move(moreArguments))) {}
  static std::vector<std::string> withSocket(const std::string& path, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--capture-socket", path});
    return arguments;
  }

  TempDir folder;
  std::string path = folder.path("capture");
  SimulatorFixture simulator;

  RawSocket greeted() {
    RawSocket socket = RawSocket::connect(path);
    socket.writeAll(frame({{"id", 1}, {"op", "hello"}, {"protocol", 1}, {"service", "capture"}}));
    auto reply = readFrame(socket);
    EXPECT_TRUE(reply && (*reply)["ok"] == true);
    return socket;
  }
  // Reads up to the reply to `id`, skipping events.
  Json reply(RawSocket& socket, int id) {
    for (;;) {
      auto message = readFrame(socket);
      if (!message) return Json();
      if (message->contains("id") && (*message)["id"] == id) return *message;
    }
  }
  Json capture() { return simulator.control().call({{"op", "captureState"}})["capture"]; }

  // Opens a device: the pool's descriptor, which rides on the reply's first byte, and the reply's
  // result; -1 when no descriptor came.
  std::pair<int, Json> open(RawSocket& socket, int id, const Json& uniqueID) {
    socket.writeAll(frame({{"id", id}, {"op", "open"}, {"uniqueID", uniqueID}}));
    if (!socket.readable(5000ms)) return {-1, Json()};
    char prefix[4];
    iovec part{prefix, sizeof(prefix)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    if (::recvmsg(socket.fd(), &message, MSG_CMSG_CLOEXEC | MSG_WAITALL) != 4) return {-1, Json()};
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr) return {-1, Json()};
    int pool = -1;
    std::memcpy(&pool, CMSG_DATA(header), sizeof(int));
    const std::uint32_t length = static_cast<std::uint8_t>(prefix[0]) << 24 | static_cast<std::uint8_t>(prefix[1]) << 16 |
                                 static_cast<std::uint8_t>(prefix[2]) << 8 | static_cast<std::uint8_t>(prefix[3]);
    return {pool, Json::parse(*socket.readExact(length))["result"]};
  }
};

TEST_F(CaptureSocket, RefusesWhatIsNotTheProtocol) {
  struct Case {
    std::string bytes;
    const char* code;  // nullptr: closed without a reply
  };
  const std::vector<Case> cases{
      {frame({{"id", 1}, {"op", "listDevices"}}), "hello_required"},
      {frame({{"id", 1}, {"op", "hello"}, {"protocol", 2}, {"service", "capture"}}), "unsupported_protocol"},
      {frame({{"id", 1}, {"op", "hello"}, {"protocol", 1}, {"service", "tunnel"}}), "wrong_service"},
      {std::string("\x00\x10\x00\x01", 4), nullptr},  // longer than 1 MiB
  };
  for (const auto& c : cases) {
    RawSocket socket = RawSocket::connect(path);
    socket.writeAll(c.bytes);
    if (c.code) {
      auto answer = readFrame(socket);
      ASSERT_TRUE(answer) << c.code;
      EXPECT_EQ((*answer)["error"]["code"], c.code);
    }
    EXPECT_TRUE(socket.peerClosed()) << (c.code ? c.code : "oversized");
  }

  RawSocket socket = greeted();
  const std::vector<std::pair<Json, const char*>> requests{
      {{{"id", 2}, {"op", "open"}, {"uniqueID", "nope"}}, "no_device"},
      {{{"id", 3}, {"op", "start"}, {"frameDuration", {{"value", 1}, {"timescale", 60}}}}, "not_open"},
      {{{"id", 4}, {"op", "record"}}, "unknown_op"},
  };
  for (const auto& [request, code] : requests) {
    socket.writeAll(frame(request));
    EXPECT_EQ(reply(socket, request["id"].get<int>())["error"]["code"], code);
  }
}

TEST_F(CaptureSocket, OpenPassesASealedPoolOnceAndFramesNameItsBuffers) {
  RawSocket socket = greeted();
  socket.writeAll(frame({{"id", 2}, {"op", "listDevices"}}));
  const Json devices = reply(socket, 2)["result"]["devices"];
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1]["localizedName"], "Tessaray Simulator");

  const auto [pool, opened] = open(socket, 3, devices[1]["uniqueID"]);
  ASSERT_GE(pool, 0);
  EXPECT_EQ(opened["width"], 180);
  EXPECT_EQ(opened["height"], 390);
  EXPECT_EQ(opened["bytesPerRow"], 720);
  EXPECT_EQ(opened["pixelFormat"], "BGRA");
  EXPECT_EQ(opened["bufferCount"], 16);
  EXPECT_EQ(opened["bufferBytes"].get<std::uint64_t>() % 4096, 0u);
  struct stat file {};
  ASSERT_EQ(::fstat(pool, &file), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(file.st_size), opened["bufferBytes"].get<std::uint64_t>() * 16);
  EXPECT_NE(::ftruncate(pool, 4096), 0) << "the pool cannot be shrunk under the simulator";
  ::close(pool);

  // A second open on the same connection is refused; frames flow after start.
  socket.writeAll(frame({{"id", 4}, {"op", "open"}, {"uniqueID", devices[1]["uniqueID"]}}));
  EXPECT_EQ(reply(socket, 4)["error"]["code"], "already_open");
  socket.writeAll(frame({{"id", 5}, {"op", "start"}, {"frameDuration", {{"value", 1}, {"timescale", 241}}}}));
  EXPECT_EQ(reply(socket, 5)["error"]["code"], "bad_request");
  socket.writeAll(frame({{"id", 6}, {"op", "start"}, {"frameDuration", {{"value", 1}, {"timescale", 100}}}}));
  EXPECT_EQ(reply(socket, 6)["ok"], true);
  std::set<std::uint64_t> indexes;
  for (int i = 0; i < 20; ++i) {
    auto event = readFrame(socket);
    ASSERT_TRUE(event && (*event)["event"] == "frame");
    const auto index = (*event)["data"]["index"].get<std::uint64_t>();
    EXPECT_LT(index, 16u);
    EXPECT_GT((*event)["data"]["frameNumber"].get<std::uint64_t>(), 0u);
    indexes.insert(index);
    if (i < 10) socket.writeAll(frame({{"op", "release"}, {"index", index}}));
  }
  // Ten released, ten held: the pool never hands out a held buffer.
  EXPECT_EQ(indexes.size(), 16u);
  // Six more held take the whole pool; later frames are dropped until a release.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(readFrame(socket));
  std::this_thread::sleep_for(100ms);
  socket.writeAll(frame({{"op", "release"}, {"index", 99}}));
  socket.writeAll(frame({{"id", 7}, {"op", "stop"}}));
  EXPECT_EQ(reply(socket, 7)["ok"], true);
  const Json state = capture();
  EXPECT_EQ(state["counters"]["badReleases"], 1);
  EXPECT_GT(state["counters"]["framesDropped"], 0) << "the held buffers ran the pool dry";
  EXPECT_EQ(state["buffersHeld"], 16);
}

// The client maps the pool only for reading, so a buffer given again holds what the simulator
// last put there: each frame's buffer holds the whole screen under that frame's own stamp.
TEST_F(CaptureSocket, EachBufferHoldsTheWholeScreenUnderItsFramesStamp) {
  RawSocket socket = greeted();
  socket.writeAll(frame({{"id", 1}, {"op", "listDevices"}}));
  const auto [pool, opened] = open(socket, 2, reply(socket, 1)["result"]["devices"][1]["uniqueID"]);
  ASSERT_GE(pool, 0);
  const auto width = opened["width"].get<int>();
  const auto height = opened["height"].get<int>();
  const auto rowBytes = opened["bytesPerRow"].get<std::size_t>();
  const auto bufferBytes = opened["bufferBytes"].get<std::size_t>();
  const std::size_t total = bufferBytes * opened["bufferCount"].get<std::size_t>();
  EXPECT_EQ(::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, pool, 0), MAP_FAILED)
      << "a client cannot write to the pool";
  EXPECT_LT(::pwrite(pool, "x", 1, 0), 0);
  void* mapped = ::mmap(nullptr, total, PROT_READ, MAP_SHARED, pool, 0);
  ::close(pool);
  ASSERT_NE(mapped, MAP_FAILED);
  const auto* base = static_cast<const std::uint8_t*>(mapped);

  socket.writeAll(frame({{"id", 3}, {"op", "start"}, {"frameDuration", {{"value", 1}, {"timescale", 100}}}}));
  ASSERT_EQ(reply(socket, 3)["ok"], true);
  // Above the stamp the still home screen; a minute that turns over redraws its clock once.
  const std::size_t aboveStamp =
      static_cast<std::size_t>(height - phonesim::FrameStampCodec::rows * phonesim::FrameStampCodec::blockSize(width, height)) *
      rowBytes;
  std::vector<std::uint8_t> screen;
  int changes = 0;
  std::set<std::uint64_t> buffers;
  for (int i = 0; i < 48; ++i) {
    auto event = readFrame(socket);
    ASSERT_TRUE(event && (*event)["event"] == "frame");
    const auto index = (*event)["data"]["index"].get<std::size_t>();
    const std::uint8_t* pixels = base + index * bufferBytes;
    const auto stamp = phonesim::PhoneModel::readFrameStamp(pixels, width, height, static_cast<int>(rowBytes));
    ASSERT_TRUE(stamp) << "frame " << i;
    EXPECT_EQ(stamp->frameNumber, (*event)["data"]["frameNumber"].get<std::uint64_t>());
    if (!screen.empty() && std::memcmp(screen.data(), pixels, aboveStamp) != 0) ++changes;
    screen.assign(pixels, pixels + aboveStamp);
    buffers.insert(index);
    socket.writeAll(frame({{"op", "release"}, {"index", index}}));
  }
  EXPECT_EQ(buffers.size(), 16u) << "every buffer was given again";
  EXPECT_LE(changes, 1);
  EXPECT_NE(std::count(screen.begin(), screen.end(), std::uint8_t{0}), static_cast<std::ptrdiff_t>(screen.size()));
  ::munmap(mapped, total);
}

TEST_F(CaptureSocket, WatchersHearChangesAndAPulledDeviceEndsItsSession) {
  RawSocket watcher = greeted();
  watcher.writeAll(frame({{"id", 2}, {"op", "watch"}}));
  EXPECT_EQ(reply(watcher, 2)["result"]["devices"].size(), 2u);
  RawSocket session = greeted();
  session.writeAll(frame({{"id", 2}, {"op", "open"}, {"uniqueID", "simulator-camera-1"}}));
  EXPECT_TRUE(session.readable(5000ms));

  simulator.control().call({{"op", "captureDevices"}, {"spec", "muxed,muxed"}});
  auto gone = readFrame(watcher);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["event"], "deviceDisconnected");
  EXPECT_EQ((*gone)["data"]["device"]["uniqueID"], "simulator-camera-1");
  EXPECT_EQ((*gone)["data"]["devices"].size(), 2u);
  auto arrived = readFrame(watcher);
  ASSERT_TRUE(arrived);
  EXPECT_EQ((*arrived)["event"], "deviceConnected");
  EXPECT_EQ((*arrived)["data"]["device"]["localizedName"], "Tessaray Simulator 2");
  EXPECT_TRUE(session.peerClosed());
}

// A phone that shows the same picture without its stamp, asked for changes only.
struct StillCaptureSocket : CaptureSocket {
  StillCaptureSocket() : CaptureSocket({"--frame-stamp", "off", "--clock", "09:41"}) {}

  // The phone's device opened and started; the open's reply (with the pool) is skipped.
  RawSocket started(const Json& start) {
    RawSocket socket = greeted();
    socket.writeAll(frame({{"id", 2}, {"op", "open"}, {"uniqueID", "00008110-0000000000000001"}}));
    EXPECT_EQ(reply(socket, 2)["ok"], true);
    Json request = start;
    request["id"] = 3;
    request["op"] = "start";
    socket.writeAll(frame(request));
    EXPECT_EQ(reply(socket, 3)["ok"], true);
    return socket;
  }
};

// The screen goes out once; then, while it stays on that picture, only the word that it still
// shows that frame, never more often than every half second and holding no buffer. A picture
// drawn anew goes out at once, and a stall silences both.
TEST_F(StillCaptureSocket, OnlyOnChangeSendsAStillScreenOnceThenSaysItIsStill) {
  RawSocket socket = started({{"frameDuration", {{"value", 1}, {"timescale", 120}}}, {"onlyOnChange", true}});
  auto first = readFrame(socket);
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["event"], "frame");
  const auto number = (*first)["data"]["frameNumber"].get<std::uint64_t>();
  // The stills' times are the phone's own, which a busy machine can make late, so three of them
  // span more than a second and a half less a late one, where a still at each of the screen's
  // refreshes would span a tenth.
  const std::uint64_t firstTime = (*first)["data"]["presentationTimeNs"];
  std::uint64_t lastTime = firstTime;
  for (int i = 0; i < 3; ++i) {
    auto still = readFrame(socket);
    ASSERT_TRUE(still);
    ASSERT_EQ((*still)["event"], "still") << still->dump();
    EXPECT_FALSE((*still)["data"].contains("index"));
    EXPECT_EQ((*still)["data"]["frameNumber"], number);
    lastTime = (*still)["data"]["presentationTimeNs"];
  }
  EXPECT_GE(lastTime - firstTime, 750'000'000u) << "twice a second at most";
  EXPECT_EQ(capture()["buffersHeld"], 1);

  const Json drawn = simulator.control().call({{"op", "render"}, {"path", folder.path("drawn.png")}});
  Json next;
  do {
    auto message = readFrame(socket);
    ASSERT_TRUE(message);
    next = *message;
  } while (next["event"] == "still");
  EXPECT_EQ(next["event"], "frame");
  EXPECT_GE(next["data"]["frameNumber"].get<std::uint64_t>(), drawn["frameNumber"].get<std::uint64_t>());

  simulator.control().call({{"op", "captureFault"}, {"name", "stall"}, {"on", true}});
  // What was under way before the fault may still come; then nothing.
  while (socket.readable(700ms)) ASSERT_TRUE(readFrame(socket));
  EXPECT_FALSE(socket.readable(1200ms)) << "a stalled phone sends no still";
  const Json counters = capture()["counters"];
  EXPECT_GE(counters["stills"], 3);
  EXPECT_GE(counters["framesSent"], 2);
}

// Without onlyOnChange each of the screen's refreshes is a frame, a still picture's under the
// number it already had.
TEST_F(StillCaptureSocket, EveryRefreshIsAFrameWithoutOnlyOnChange) {
  RawSocket socket = started({{"frameDuration", {{"value", 1}, {"timescale", 120}}}});
  std::set<std::uint64_t> numbers;
  for (int i = 0; i < 10; ++i) {
    auto event = readFrame(socket);
    ASSERT_TRUE(event);
    ASSERT_EQ((*event)["event"], "frame");
    numbers.insert((*event)["data"]["frameNumber"].get<std::uint64_t>());
    socket.writeAll(frame({{"op", "release"}, {"index", (*event)["data"]["index"]}}));
  }
  EXPECT_EQ(numbers.size(), 1u);
  const Json counters = capture()["counters"];
  EXPECT_EQ(counters["stills"], 0);
  // The phone's part of each frame's road is timed: some of it, and far below a second a frame.
  const auto sent = counters["framesSent"].get<std::uint64_t>();
  EXPECT_GT(counters["drawnToSentNs"].get<std::uint64_t>(), 0u);
  EXPECT_LT(counters["drawnToSentNs"].get<std::uint64_t>(), sent * 1'000'000'000);
}

// A screen whose size changes no longer fits the session's pool: the session ends at once, as a
// device's does when its format changes, so that the client opens it again at the new size.
TEST_F(StillCaptureSocket, ASizeChangeEndsTheSessionAndTheNextOpenHasTheNewSize) {
  for (const bool onlyOnChange : {true, false}) {
    SCOPED_TRACE(onlyOnChange ? "changes only" : "every refresh");
    RawSocket socket = started({{"frameDuration", {{"value", 1}, {"timescale", 120}}}, {"onlyOnChange", onlyOnChange}});
    auto first = readFrame(socket);
    ASSERT_TRUE(first);
    ASSERT_EQ((*first)["event"], "frame");
    socket.writeAll(frame({{"op", "release"}, {"index", (*first)["data"]["index"]}}));

    simulator.control().fault({{"name", "videoSize"}, {"width", 200}, {"height", 300}});
    Json ending;
    do {
      auto message = readFrame(socket);
      ASSERT_TRUE(message) << "the session ended without a word";
      ending = *message;
      // The session may have ended meanwhile: a release then finds the socket closed.
      if (ending["event"] == "frame") socket.trySend(frame({{"op", "release"}, {"index", ending["data"]["index"]}}));
    } while (ending["event"] != "runtimeError");
    EXPECT_EQ(ending["data"]["message"], "the screen's size changed");
    EXPECT_TRUE(socket.peerClosed());

    RawSocket again = greeted();
    const auto [pool, opened] = open(again, 2, "00008110-0000000000000001");
    ASSERT_GE(pool, 0);
    ::close(pool);
    EXPECT_EQ(opened["width"], 200);
    EXPECT_EQ(opened["height"], 300);
    EXPECT_EQ(simulator.control().call({{"op", "clearFaults"}})["ok"], true);
  }
}

}  // namespace capture_device_tests
}  // namespace
