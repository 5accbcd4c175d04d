// The encoder thread holds one frame: frames that come while it is busy replace each other, and
// key-frame requests that come while it makes a key frame are answered by that one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

TEST(VideoStreamInHand, AStalledEncoderSkipsToTheNewestFrameInsteadOfQueueing) {
  phonesim::ScreenFeed feed(180, 390, 60);
  feed.start();
  phonesim::StreamFaults faults;
  phonesim::VideoCounters counters;
  UdpReceiver receiver;
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);

  std::mutex mutex;
  std::vector<std::uint64_t> encoded;
  std::atomic<bool> stalled{true};
  phonesim::VideoStream::Settings settings;
  settings.receiver = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), receiver.port());
  settings.ssrc = 99;
  settings.fps = 60;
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
TEST(VideoStreamInHand, RequestsForAKeyFrameWhileOneIsEncodedAskForNoOtherOne) {
  phonesim::ScreenFeed feed(180, 390, 60);
  feed.start();
  phonesim::StreamFaults faults;
  phonesim::VideoCounters counters;
  UdpReceiver receiver;
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);

  std::atomic<bool> stalled{true};
  std::atomic<bool> holding{false};
  phonesim::VideoStream::Settings settings;
  settings.receiver = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), receiver.port());
  settings.ssrc = 99;
  settings.fps = 60;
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

}  // namespace
}  // namespace simtest
