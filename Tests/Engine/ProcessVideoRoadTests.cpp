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

TEST(ProcessVideoRoad, TheSimulatorsScreenReachesTheReaderDecoded) {
  if (tessaray::testing::tessarayEnginePath().empty() || tessaray::testing::phoneSimulatorPath().empty()) {
    GTEST_SKIP() << "this build has no TessarayEngine or PhoneSimulator";
  }
  tessaray::testing::TempDir folder;
  tessaray::testing::SimulatorProcess simulator;
  const std::map<std::string, std::string> environment = {
      {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + simulator.usbmuxSocket()},
      {"TESSARAY_HID_SOCK", folder.file("hid.sock")},
      {"TESSARAY_VIDEO_SOCK", folder.file("video.sock")},
      {"TESSARAY_VIDEO_SHM", folder.file("video.shm")},
      {"TESSARAY_RSD_PATH", folder.file("rsd.json")}};
  tessaray::testing::EngineProcess engine(tessaray::testing::tessarayEnginePath(),
                                          {"--udid", "00008110-0000000000000001", "--http-port", "0"}, environment);
  const std::optional<std::string> line = engine.waitForLine("INFO control http://127.0.0.1:");
  ASSERT_TRUE(line) << engine.output();
  const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  // The phone's size as its stream configuration announced it: "live video up: WxH HEVC ...".
  const std::optional<std::string> up = engine.waitForLine("live video up: ");
  ASSERT_TRUE(up);
  const std::string size = up->substr(up->find("up: ") + 4);
  const int width = std::stoi(size);
  const int height = std::stoi(size.substr(size.find('x') + 1));
  ASSERT_GT(width, 0);

  Received received;
  const std::shared_ptr<tessaray::VideoSocketReader> reader = tessaray::VideoSocketReader::make(folder.file("video.sock"));
  std::weak_ptr<tessaray::VideoSocketReader> weakReader = reader;
  reader->onBind = [&](const tessaray::RingBinding& binding) {
    std::lock_guard guard(received.lock);
    received.binding = binding;
  };
  reader->onFrame = [&](const tessaray::SlotFrame& frame) {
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

  {
    std::unique_lock guard(received.lock);
    const bool enough = received.changed.wait_for(guard, 20s, [&] { return received.frameNumbers.size() >= 5; });
    ASSERT_TRUE(enough) << received.frames << " frames, " << received.frameNumbers.size() << " stamps read\n"
                        << engine.output();
    ASSERT_TRUE(received.binding);
    EXPECT_EQ(received.binding->width, width);
    EXPECT_EQ(received.binding->height, height);
    EXPECT_GT(received.frameNumbers.back(), received.frameNumbers.front()) << "the picture moves on";
  }

  // A lost packet, then a hard refresh: each time the picture comes back at a key frame (the
  // one the loss asks for, or the sender's next periodic one).
  const auto picturesAfter = [&](const std::function<void()>& disturb, const char* what) {
    std::size_t before = 0;
    {
      std::lock_guard guard(received.lock);
      before = received.frameNumbers.size();
    }
    disturb();
    std::unique_lock guard(received.lock);
    EXPECT_TRUE(received.changed.wait_for(guard, 20s, [&] { return received.frameNumbers.size() >= before + 5; }))
        << what << "\n" << engine.output();
  };
  picturesAfter([&] { simulator.control({{"op", "fault"}, {"name", "rtpDrop"}, {"count", 1}, {"after", 3}}); },
                "after a lost packet");
  picturesAfter([&] { testing::httpExchange(port, testing::request("POST", "/instant", R"({"hard": true})", port)); },
                "after a hard refresh");
  const json video = simulator.control({{"op", "state"}})["state"]["video"];
  EXPECT_GE(video["companionPackets"].get<int>(), 1) << video.dump();
  EXPECT_GE(video["rctlPackets"].get<int>(), 1) << video.dump();
  reader->stop();

  const json status = json::parse(testing::replyBody(testing::httpExchange(port, testing::request("GET", "/status", {}, port))));
  EXPECT_EQ(status["video"], true);
  EXPECT_EQ(status["w"], width);
  EXPECT_EQ(status["h"], height);
  EXPECT_GE(status["native"]["sent"].get<int>(), 5);
  EXPECT_EQ(status["native"]["geometry"], std::to_string(width) + "x" + std::to_string(height));
  engine.signal(SIGINT);
  EXPECT_EQ(engine.exitStatus(), 0) << engine.output();
}

}  // namespace
}  // namespace tessaray_engine
