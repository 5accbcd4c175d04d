// The encoder thread holds one frame: frames that come while it is busy replace each other, and
// key-frame requests that come while it makes a key frame are answered by that one. A datagram the
// socket refuses is followed by a key picture.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ScreenFeed.h"
#include "StreamFaults.h"
#include "VideoCounters.h"
#include "VideoStream.h"
#include "VideoTestSupport.h"

namespace simtest {
namespace {

// The pieces around a stream in hand: its faults, its counters, a receiver on loopback and the
// stream's own socket, which the stream takes.
class VideoStreamInHand : public ::testing::Test {
 protected:
  void SetUp() override {
    socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
  }

  // A stream's settings towards the receiver, at `fps`.
  phonesim::VideoStream::Settings settingsAt(int fps) const {
    phonesim::VideoStream::Settings settings;
    settings.receiver = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), receiver.port());
    settings.ssrc = 99;
    settings.fps = fps;
    return settings;
  }

  phonesim::StreamFaults faults;
  phonesim::VideoCounters counters;
  UdpReceiver receiver;
  int socket = -1;
};

TEST_F(VideoStreamInHand, AStalledEncoderSkipsToTheNewestFrameInsteadOfQueueing) {
  phonesim::ScreenFeed feed(180, 390, 60);
  feed.start();

  std::mutex mutex;
  std::vector<std::uint64_t> encoded;
  std::atomic<bool> stalled{true};
  phonesim::VideoStream::Settings settings = settingsAt(60);
  settings.beforeEncode = [&](const phonesim::ScreenFrame& frame) {
    {
      std::lock_guard lock(mutex);
      encoded.push_back(frame.stamp.frameNumber);
    }
    while (stalled) std::this_thread::sleep_for(1ms);  // the first frame holds the encoder
  };
  phonesim::VideoStream stream(feed, faults, counters, socket, settings);

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (feed.framesDrawn() < 12 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const std::uint64_t drawnDuringStall = feed.framesDrawn();
  ASSERT_GE(drawnDuringStall, 12u);
  stalled = false;
  while (counters.framesEncoded < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);

  std::lock_guard lock(mutex);
  ASSERT_GE(encoded.size(), 2u);
  // The frame after the stall is one drawn near its end, not the one after the first.
  EXPECT_GE(encoded[1], drawnDuringStall - 1);
  EXPECT_GE(counters.framesSkipped.load(), drawnDuringStall - encoded[0] - 2);
  EXPECT_TRUE(receiver.receive(1s));
}

// The first picture is a key frame; requests made while it is encoded (a receiver that asks
// every few frames until it has one) are answered by it, not by more key frames after it.
TEST_F(VideoStreamInHand, RequestsForAKeyFrameWhileOneIsEncodedAskForNoOtherOne) {
  phonesim::ScreenFeed feed(180, 390, 60);
  feed.start();

  std::atomic<bool> stalled{true};
  std::atomic<bool> holding{false};
  phonesim::VideoStream::Settings settings = settingsAt(60);
  settings.beforeEncode = [&](const phonesim::ScreenFrame&) {
    holding = true;
    while (stalled) std::this_thread::sleep_for(1ms);
  };
  phonesim::VideoStream stream(feed, faults, counters, socket, settings);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!holding && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(holding);
  stream.requestKeyFrame();
  stream.requestKeyFrame();
  stalled = false;
  while (counters.framesEncoded < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GE(counters.framesEncoded.load(), 6u);
  EXPECT_EQ(counters.keyFrames.load(), 1u);

  // A request after it is answered with a key frame of its own.
  const std::uint64_t encoded = counters.framesEncoded;
  stream.requestKeyFrame();
  while (counters.keyFrames < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(counters.keyFrames.load(), 2u);
  EXPECT_GT(counters.framesEncoded.load(), encoded);
}

// The sender knows when its socket refuses a datagram: the picture is broken, and so is every P
// picture after it, so it sends a key picture next without waiting for the receiver to ask (this
// receiver never asks). The refusal is the kernel's own: the stream's socket carries the error of
// an earlier datagram to a port nobody listens on, which its next send reports.
TEST_F(VideoStreamInHand, APictureTheSocketBrokeIsFollowedByAKeyPictureUnasked) {
  phonesim::ScreenFeed feed(180, 390, 30);
  feed.start();
  std::uint16_t closedPort = 0;
  {
    UdpReceiver gone;
    closedPort = gone.port();
  }
  sockaddr_in nobody{};
  nobody.sin_family = AF_INET;
  nobody.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  nobody.sin_port = htons(closedPort);
  ASSERT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&nobody), sizeof nobody), 0);
  ASSERT_EQ(::send(socket, "x", 1, 0), 1);
  pollfd pending{socket, 0, 0};
  ASSERT_EQ(::poll(&pending, 1, 5000), 1);
  ASSERT_TRUE(pending.revents & POLLERR) << "the port-unreachable error waits on the socket";

  phonesim::VideoStream::Settings settings = settingsAt(30);
  phonesim::VideoStream stream(feed, faults, counters, socket, settings);

  // The first picture lost its first packet; the next one starts over, decodable on its own.
  AccessUnitAssembler assembler;
  HevcTestDecoder decoder;
  std::vector<AccessUnit> units;
  std::optional<phonesim::FrameStamp> decodedStamp;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!decodedStamp && units.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    const auto datagram = receiver.receive(1s);
    if (!datagram || isRtcp(*datagram)) continue;
    const auto packet = readRtp(*datagram);
    ASSERT_TRUE(packet);
    auto unit = assembler.add(*packet);
    if (!unit) continue;
    units.push_back(*unit);
    if (units.size() < 2) continue;
    for (const auto& picture : decoder.decode(units.back())) decodedStamp = picture.stamp();
  }
  EXPECT_EQ(counters.sendErrors.load(), 1u);
  ASSERT_GE(units.size(), 2u);
  EXPECT_FALSE(units[0].hasParameterSets()) << "the refused packet was the first picture's first";
  EXPECT_TRUE(units[1].key() && units[1].hasParameterSets()) << "the picture after it is a key picture";
  ASSERT_TRUE(decodedStamp) << "a decoder that starts at it shows the screen";
  EXPECT_GE(decodedStamp->frameNumber, 2u);
  EXPECT_EQ(counters.pictureLossRequests.load(), 0u);
}

}  // namespace
}  // namespace simtest
