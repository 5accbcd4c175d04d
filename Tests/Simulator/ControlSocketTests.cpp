// The control socket: state, event log, rendering, bounds and quit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <filesystem>
#include <fstream>

#include "PhoneModel.h"
#include "SimulatorTestSupport.h"

namespace simtest {
namespace {

using phonesim::DeviceService;

// The log is read with a cursor: the "next" of one reply goes back as "since", and the reply to
// that holds only the entries after it.
TEST(ControlSocket, EventLogIsOrderedAndIncremental) {
  SimulatorFixture simulator;
  ServiceClient hid = simulator.open(DeviceService::universalHid);
  ASSERT_EQ(hid.request("touch", {{"phase", "contact"}, {"x", 5}, {"y", 6}})["ok"], true);

  Json all = simulator.control().call({{"op", "events"}});
  ASSERT_EQ(all["ok"], true);
  const Json& entries = all["events"];
  ASSERT_FALSE(entries.empty());
  std::vector<std::string> kinds;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    kinds.push_back(entries[i]["kind"].get<std::string>());
    if (i > 0) {
      // Sequence numbers must grow strictly, since the cursor counts on them, while two entries
      // may share one clock reading.
      EXPECT_GT(entries[i]["seq"].get<std::uint64_t>(), entries[i - 1]["seq"].get<std::uint64_t>());
      EXPECT_GE(entries[i]["t"].get<std::uint64_t>(), entries[i - 1]["t"].get<std::uint64_t>());
    }
  }
  // The list is exact, so the control connection that reads the log may not add an entry of its
  // own.
  const std::vector<std::string> expected = {"simulator.start", "usbmux.connect", "service.open", "hid.touch"};
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(entries.back()["phase"], "contact");
  EXPECT_EQ(entries.back()["x"], 5);
  EXPECT_EQ(all["next"], entries.back()["seq"]);

  ASSERT_EQ(hid.request("touch", {{"phase", "release"}, {"x", 5}, {"y", 6}})["ok"], true);
  Json later = simulator.control().call({{"op", "events"}, {"since", all["next"]}});
  ASSERT_EQ(later["events"].size(), 1u);
  EXPECT_EQ(later["events"][0]["phase"], "release");
  // An empty reply hands the same cursor back, so a poller keeps its place when nothing happened.
  Json none = simulator.control().call({{"op", "events"}, {"since", later["next"]}});
  EXPECT_TRUE(none["events"].empty());
  EXPECT_EQ(none["next"], later["next"]);
  EXPECT_EQ(simulator.control().call({{"op", "events"}, {"limit", 1}})["events"].size(), 1u);
}

TEST(ControlSocket, RenderWritesAStampedPng) {
  SimulatorFixture simulator;
  const std::string path = simulator.dir().path("frame.png");
  Json first = simulator.control().call({{"op", "render"}, {"path", path}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  Json second = simulator.control().call({{"op", "render"}, {"path", path}});
  ASSERT_EQ(second["ok"], true);
  EXPECT_EQ(second["frameNumber"].get<std::uint64_t>(), first["frameNumber"].get<std::uint64_t>() + 1);

  QImage image(QString::fromStdString(path));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), 180);
  EXPECT_EQ(image.height(), 390);
  // The raw bytes are read below, so the pixels are brought to one known 32-bit layout first,
  // whatever format the PNG was loaded in.
  image = image.convertToFormat(QImage::Format_ARGB32);
  auto stamp = phonesim::PhoneModel::readFrameStamp(image.constBits(), image.width(), image.height(),
                                                    static_cast<int>(image.bytesPerLine()));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->frameNumber, second["frameNumber"].get<std::uint64_t>());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(simulator.control().state()["counters"]["framesRendered"], 2);

  for (const char* bad : {"relative.png", "/tmp/not-a-png.txt", ""}) {
    EXPECT_EQ(simulator.control().call({{"op", "render"}, {"path", bad}})["ok"], false) << bad;
  }
  // Never through a symbolic link.
  const std::string link = simulator.dir().path("link.png");
  // The link's target does not exist yet, so a render that followed the link would create it and
  // the last check would see the file.
  std::filesystem::create_symlink(simulator.dir().path("target"), link);
  EXPECT_EQ(simulator.control().call({{"op", "render"}, {"path", link}})["ok"], false);
  EXPECT_FALSE(std::filesystem::exists(simulator.dir().path("target")));
}

TEST(ControlSocket, RenderWritesOnlyRegularFiles) {
  SimulatorFixture simulator;
  ControlClient& control = simulator.control();
  // A named pipe nobody reads would hold the simulator in open(); with a reader, the frame would
  // go into the pipe.
  const std::string pipe = simulator.dir().path("pipe.png");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Declared after the fixture, so destroyed before it: a reader turns up before the simulator is
  // torn down, even when an assertion leaves the test early.
  struct Unblock {  // should the open wait after all, a reader lets it go on
    std::string path;
    ~Unblock() { ::close(::open(path.c_str(), O_RDONLY | O_NONBLOCK)); }
  } unblock{pipe};
  Json reply = control.call({{"op", "render"}, {"path", pipe}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "cannot write " + pipe + ": it is not a regular file");
  {
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    reply = control.call({{"op", "render"}, {"path", pipe}});
    EXPECT_EQ(reply["error"], "cannot write " + pipe + ": it is not a regular file");
    char byte;
    // With no writer left, read gives 0 for an empty pipe; a byte of a frame would give 1, and a
    // writer still holding the pipe open would give -1.
    EXPECT_EQ(::read(reader, &byte, 1), 0);  // nothing went into the pipe
    ::close(reader);
  }
  // The folder's name ends in .png so that the refusal comes from what it is, not from its name.
  const std::string folder = simulator.dir().path("folder.png");
  std::filesystem::create_directory(folder);
  EXPECT_EQ(control.call({{"op", "render"}, {"path", folder}})["ok"], false);

  // A regular file is replaced whole, whatever it held before.
  const std::string file = simulator.dir().path("frame.png");
  { std::ofstream(file) << std::string(1 << 20, 'x'); }
  ASSERT_EQ(control.call({{"op", "render"}, {"path", file}})["ok"], true);
  // The old content was 1,048,576 bytes; writing over its start without truncating would leave
  // that size.
  EXPECT_LT(std::filesystem::file_size(file), 1u << 20);
  EXPECT_FALSE(QImage(QString::fromStdString(file)).isNull());
  // Two requests for the pipe, one for the folder and one for the file make 4: a frame counts as
  // rendered even when it cannot be written.
  EXPECT_EQ(control.state()["counters"]["framesRendered"], 4);
}

TEST(ControlSocket, RequestsAreBounded) {
  SimulatorFixture simulator;
  ControlClient control(simulator.controlPath());
  // An array, text that is not JSON, an op that is no string and an unknown op; after each refusal
  // the same connection must still answer a good request.
  for (const char* line : {"[1]", "not json", "{\"op\":5}", "{\"op\":\"dance\"}"}) {
    control.socket().writeAll(std::string(line) + "\n");
    auto reply = control.readReply();
    EXPECT_EQ(reply["ok"], false) << line;
    EXPECT_TRUE(reply["error"].is_string());
    EXPECT_TRUE(control.call({{"op", "state"}})["ok"].get<bool>());
  }
  ControlClient flooding(simulator.controlPath());
  // No newline ever comes, so there is no request to answer: the connection is closed, and the
  // fixture's own control connection goes on working.
  flooding.socket().writeAll(std::string(70000, 'x'));
  EXPECT_TRUE(flooding.socket().peerClosed());
  EXPECT_EQ(simulator.control().state()["frontApp"], "com.apple.springboard");
}

TEST(ControlSocket, QuitEndsTheSimulatorAndRemovesItsSockets) {
  SimulatorFixture simulator;
  ServiceClient hid = simulator.open(DeviceService::universalHid);
  RawSocket idle = RawSocket::connect(simulator.usbmuxPath());  // no request yet
  EXPECT_EQ(simulator.control().call({{"op", "quit"}})["ok"], true);
  // The reply to quit can arrive before the shutdown is done, so the socket files are looked at
  // only once the simulator has stopped.
  ASSERT_TRUE(simulator.waitStopped());
  EXPECT_FALSE(std::filesystem::exists(simulator.usbmuxPath()));
  EXPECT_FALSE(std::filesystem::exists(simulator.controlPath()));
  EXPECT_TRUE(hid.socket().peerClosed());
  EXPECT_TRUE(idle.peerClosed());
}

TEST(ControlSocket, QuitAlsoEndsConnectionsStillFlushing) {
  SimulatorFixture simulator({}, leapingClock());
  ServiceClient deaf = simulator.open(DeviceService::instruments);  // reads only at the end
  ASSERT_EQ(deaf.request("setApplicationStateNotifications", {{"enabled", true}})["ok"], true);
  ServiceClient apps = simulator.open(DeviceService::appService);
  // More events than its socket buffer holds, less than the unread output it may leave.
  alternateLaunches(apps, 2, 500);
  // The stream ends but cannot flush: the client does not read.
  ASSERT_EQ(simulator.control().call({{"op", "endNotifications"}})["closed"], 1);

  // The stream is closing with output its client has not read; waiting for that output would keep
  // the simulator from stopping.
  EXPECT_EQ(simulator.control().call({{"op", "quit"}})["ok"], true);
  ASSERT_TRUE(simulator.waitStopped());
  EXPECT_TRUE(deaf.socket().peerClosed(2000ms));
}

TEST(ControlSocket, StaleSocketIsReplacedAndALiveOneRefused) {
  TempDir dir;
  const std::string path = dir.path("usbmuxd");
  auto optionsFor = [&](const std::string& socket) {
    return *phonesim::SimulatorOptions::parse({"--usbmuxd-socket", socket}, std::nullopt).options;
  };
  {
    // A socket file nobody listens on any more.
    phonesim::Simulator first(optionsFor(path));
    // Leaving the block destroys this simulator, which must remove its socket file: the bind below
    // fails on a path that exists.
    first.start();
  }
  ASSERT_FALSE(std::filesystem::exists(path));
  {
    asio::io_context io;
    asio::local::stream_protocol::acceptor leftover(io, asio::local::stream_protocol::endpoint(path));
    leftover.close();  // the file stays behind, unbound
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  phonesim::Simulator second(optionsFor(path));
  ASSERT_NO_THROW(second.start());

  phonesim::Simulator third(optionsFor(path));
  EXPECT_THROW(third.start(), std::runtime_error);  // the second one is listening there

  const std::string plain = dir.path("plain");
  { std::FILE* file = std::fopen(plain.c_str(), "w"); std::fclose(file); }
  // A path holding something other than a socket is refused and the file there is kept, so a
  // mistyped path costs nobody a file.
  phonesim::Simulator fourth(optionsFor(plain));
  EXPECT_THROW(fourth.start(), std::runtime_error);
  EXPECT_TRUE(std::filesystem::exists(plain));
}

}  // namespace
}  // namespace simtest
