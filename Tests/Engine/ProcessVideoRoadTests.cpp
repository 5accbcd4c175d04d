// The whole video road (ctest label integration): the simulator's screen as HEVC over RTP into
// the engine, decoded, copied into the shared-memory ring and read by the application's
// VideoSocketReader at the phone's size, with the frame number of the simulator's corner block.

#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <map>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "DezuzOro/VideoSocketReader.h"
#include "EngineTestSupport.h"
#include "FrameStampCodec.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

namespace tessaray_engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Received {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<tessaray::RingBinding> binding;
  std::vector<std::uint64_t> frameNumbers;  // read from the corner block
  std::size_t frames = 0;
};

class ProcessVideoRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tessaray::testing::tessarayEnginePath().empty() || tessaray::testing::phoneSimulatorPath().empty()) {
      GTEST_SKIP() << "this build has no TessarayEngine or PhoneSimulator";
    }
    simulator.emplace();
  }
  void TearDown() override {
    if (reader) reader->stop();
  }

  void startEngine() {
    const std::map<std::string, std::string> environment = {
        {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + simulator->usbmuxSocket()},
        {"TESSARAY_HID_SOCK", folder.file("hid.sock")},
        {"TESSARAY_VIDEO_SOCK", folder.file("video.sock")},
        {"TESSARAY_VIDEO_SHM", folder.file("video.shm")},
        {"TESSARAY_RSD_PATH", folder.file("rsd.json")}};
    engine.emplace(tessaray::testing::tessarayEnginePath(),
                   std::vector<std::string>{"--udid", "00008110-0000000000000001", "--http-port", "0"}, environment);
    const std::optional<std::string> line = engine->waitForLine("INFO control http://127.0.0.1:");
    ASSERT_TRUE(line) << engine->output();
    port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    // The phone's size as its stream configuration announced it: "live video up: WxH HEVC ...".
    const std::optional<std::string> up = engine->waitForLine("live video up: ");
    ASSERT_TRUE(up);
    const std::string size = up->substr(up->find("up: ") + 4);
    width = std::stoi(size);
    height = std::stoi(size.substr(size.find('x') + 1));
    ASSERT_GT(width, 0);
  }

  void startReader() {
    reader = tessaray::VideoSocketReader::make(folder.file("video.sock"));
    std::weak_ptr<tessaray::VideoSocketReader> weakReader = reader;
    reader->onBind = [this](const tessaray::RingBinding& binding) {
      std::lock_guard guard(received.lock);
      received.binding = binding;
    };
    reader->onFrame = [this, weakReader](const tessaray::SlotFrame& frame) {
      std::optional<phonesim::FrameStamp> stamp;
      {
        std::lock_guard guard(received.lock);
        if (received.binding && frame.slot >= 0 && frame.slot < received.binding->slots) {
          const tessaray::RingBinding& ring = *received.binding;
          stamp = phonesim::FrameStampCodec::read(reinterpret_cast<const std::uint8_t*>(ring.slotAddress(frame.slot)),
                                                  ring.width, ring.height, static_cast<int>(ring.bytesPerRow));
        }
        ++received.frames;
        if (stamp) received.frameNumbers.push_back(stamp->frameNumber);
        received.changed.notify_all();
      }
      if (const auto self = weakReader.lock()) self->acknowledge(frame.seq, frame.producedNs);
    };
    reader->start();
  }

  std::size_t stampsRead() {
    std::lock_guard guard(received.lock);
    return received.frameNumbers.size();
  }
  bool waitForStamps(std::size_t count, std::chrono::seconds timeout = 20s) {
    std::unique_lock guard(received.lock);
    return received.changed.wait_for(guard, timeout, [&] { return received.frameNumbers.size() >= count; });
  }

  json status() {
    return json::parse(testing::replyBody(testing::httpExchange(port, testing::request("GET", "/status", {}, port))));
  }

  void stopEngine() {
    if (reader) reader->stop();
    engine->signal(SIGINT);
    EXPECT_EQ(engine->exitStatus(), 0) << engine->output();
  }

  tessaray::testing::TempDir folder;
  std::optional<tessaray::testing::SimulatorProcess> simulator;
  std::optional<tessaray::testing::EngineProcess> engine;
  std::uint16_t port = 0;
  int width = 0;
  int height = 0;
  Received received;
  std::shared_ptr<tessaray::VideoSocketReader> reader;
};

TEST_F(ProcessVideoRoad, TheSimulatorsScreenReachesTheReaderDecoded) {
  startEngine();
  startReader();
  {
    ASSERT_TRUE(waitForStamps(5)) << received.frames << " frames, " << stampsRead() << " stamps read\n"
                                  << engine->output();
    std::lock_guard guard(received.lock);
    ASSERT_TRUE(received.binding);
    EXPECT_EQ(received.binding->width, width);
    EXPECT_EQ(received.binding->height, height);
    EXPECT_GT(received.frameNumbers.back(), received.frameNumbers.front()) << "the picture moves on";
  }

  // A lost packet, then a hard refresh: each time the picture comes back at the key frame the
  // engine asks for (the phone sends none on a timer).
  const auto picturesAfter = [&](const std::function<void()>& disturb, const char* what) {
    const std::size_t before = stampsRead();
    disturb();
    EXPECT_TRUE(waitForStamps(before + 5)) << what << "\n" << engine->output();
  };
  picturesAfter([&] { simulator->control({{"op", "fault"}, {"name", "rtpDrop"}, {"count", 1}, {"after", 3}}); },
                "after a lost packet");
  picturesAfter([&] { testing::httpExchange(port, testing::request("POST", "/instant", R"({"hard": true})", port)); },
                "after a hard refresh");
  const json video = simulator->control({{"op", "state"}})["state"]["video"];
  EXPECT_GE(video["companionPackets"].get<int>(), 1) << video.dump();
  EXPECT_GE(video["rctlPackets"].get<int>(), 1) << video.dump();
  reader->stop();

  const json now = status();
  EXPECT_EQ(now["video"], true);
  EXPECT_EQ(now["w"], width);
  EXPECT_EQ(now["h"], height);
  EXPECT_GE(now["native"]["sent"].get<int>(), 5);
  EXPECT_EQ(now["native"]["geometry"], std::to_string(width) + "x" + std::to_string(height));
  stopEngine();
}

// The phone's display connection reset alone, and every connection at once as when it is
// unplugged and plugged in again: the stream starts again and the reader's picture comes back.
TEST_F(ProcessVideoRoad, AfterTheDisplayConnectionDropsTheVideoComesBack) {
  startEngine();
  startReader();
  ASSERT_TRUE(waitForStamps(5)) << engine->output();
  for (const char* target : {"com.apple.coredevice.displayservice", "all"}) {
    SCOPED_TRACE(target);
    const std::size_t before = stampsRead();
    ASSERT_EQ(status()["video"], true);
    simulator->control({{"op", "resetTransport"}, {"target", target}});
    // No stream runs for a while (the restart waits its back-off): the status says so.
    bool sawNoVideo = false;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!sawNoVideo && std::chrono::steady_clock::now() < deadline) {
      sawNoVideo = status()["video"] == false;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(sawNoVideo) << engine->output();
    EXPECT_TRUE(waitForStamps(before + 5)) << engine->output();
    EXPECT_EQ(status()["video"], true);
  }
  EXPECT_NE(engine->output().find("live video up again: "), std::string::npos);
  stopEngine();
}

// A phone whose screen stands still sends no picture; a reader that comes then still gets the
// screen at once: the engine gives it the newest picture it decoded, and asks the phone for a key
// picture too. Even a phone that ignores that request (a lost datagram) leaves no reader without
// its screen.
TEST_F(ProcessVideoRoad, AReaderThatComesWhileThePhoneStandsStillGetsItsPicture) {
  for (const bool requestIgnored : {false, true}) {
    SCOPED_TRACE(requestIgnored ? "the phone ignores the request" : "the phone answers the request");
    received.frames = 0;
    received.binding.reset();
    simulator.reset();
    simulator.emplace(std::vector<std::string>{"--frame-stamp", "off", "--clock", "09:41"});
    startEngine();
    const auto encoded = [&] { return simulator->control({{"op", "state"}})["state"]["video"]["framesEncoded"].get<int>(); };
    // Still: a second without a new picture, once the first one went out.
    int seen = -1;
    auto quietSince = std::chrono::steady_clock::now();
    for (const auto deadline = quietSince + 30s; std::chrono::steady_clock::now() < deadline;) {
      const int now = encoded();
      if (now != seen || now == 0) {
        seen = now;
        quietSince = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quietSince >= 1s) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(seen, 0);
    ASSERT_GE(std::chrono::steady_clock::now() - quietSince, 1s) << "the phone never stood still";
    if (requestIgnored) simulator->control({{"op", "fault"}, {"name", "ignorePictureLoss"}, {"count", 1}});
    startReader();
    {
      std::unique_lock guard(received.lock);
      EXPECT_TRUE(received.changed.wait_for(guard, 5s, [&] { return received.frames > 0; })) << engine->output();
    }
    if (requestIgnored) {
      const json video = simulator->control({{"op", "state"}})["state"]["video"];
      EXPECT_EQ(video["pictureLossIgnored"].get<int>(), 1) << video.dump();
      EXPECT_EQ(video["framesEncoded"].get<int>(), seen) << "the picture shown is the one the phone sent before";
    }
    stopEngine();
    reader.reset();
  }
}

// The stream's first key frame is lost and the phone ignores the first request for another:
// the engine asks again instead of waiting for the phone's next periodic key frame.
TEST_F(ProcessVideoRoad, AMissedKeyFrameIsAskedForAgain) {
  simulator->control({{"op", "fault"}, {"name", "rtpDrop"}, {"count", 1}});
  simulator->control({{"op", "fault"}, {"name", "ignorePictureLoss"}, {"count", 1}});
  startEngine();
  startReader();
  ASSERT_TRUE(waitForStamps(1)) << engine->output();
  const json video = simulator->control({{"op", "state"}})["state"]["video"];
  EXPECT_GE(video["pictureLossRequests"].get<int>(), 2) << video.dump();
  EXPECT_EQ(video["pictureLossIgnored"].get<int>(), 1) << video.dump();
  stopEngine();
}

}  // namespace
}  // namespace tessaray_engine
