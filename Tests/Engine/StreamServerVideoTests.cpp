// The receive loop of the stream server on hand-made packets: access units, loss, the
// reference rule, refreshes, and the RTCP packets the engine sends back to the phone.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>

#include "engine_log.h"
#include "rctl_patch.h"
#include "rtp_packet.h"
#include "stream_server.h"
#include "VideoTestSupport.h"

namespace tessaray_engine {
namespace {
namespace stream_server_video_tests {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int vps = 32, sps = 33, pps = 34, idr = 19, trail = 1;

class StreamServerVideo : public ::testing::Test {
 protected:
  StreamServerVideo()
      : log(std::make_shared<DecoderLog>()),
        stream(io.get_executor(), recordingFactory(log), [this] { return now; }) {
    stream.configureForTesting(0x1234, streamSsrc, phone.endpoint(),
                               std::make_unique<device_services::MediaTransport>(
                                   io.get_executor(), asio::ip::make_address("127.0.0.1"), 65536, 65536));
  }

  static constexpr std::uint32_t streamSsrc = 0x11223344;  // what rtp() writes

  // One access unit, one NAL unit per packet, the marker on the last.
  void unit(std::initializer_list<Bytes> units, std::optional<std::uint16_t> skip = std::nullopt) {
    const std::size_t count = units.size();
    std::size_t index = 0;
    for (const Bytes& payload : units) {
      const std::uint16_t sequence = nextSequence++;
      ++index;
      if (skip && *skip == index - 1) continue;
      stream.handleDatagram(rtp(sequence, timestamp, index == count, payload));
    }
    timestamp += 3000;
  }
  void keyUnit() { unit({nal(vps), nal(sps), nal(pps), nal(idr)}); }

  std::size_t pictureLossRequests() {
    std::size_t count = 0;
    for (const Bytes& packet : phone.drain()) count += packet.size() == 12 && packet[1] == 206;
    return count;
  }

  asio::io_context io;
  UdpCatcher phone;
  std::shared_ptr<DecoderLog> log;
  steady_clock::time_point now = steady_clock::time_point(std::chrono::hours(1));
  StreamServer stream;
  std::uint16_t nextSequence = 100;
  std::uint32_t timestamp = 90000;
};

TEST_F(StreamServerVideo, KeyUnitBuildsTheDecoderAndFeedsAnnexB) {
  unit({nal(trail)});  // nothing to decode before a key unit and its parameter sets
  EXPECT_EQ(log->built, 0);
  keyUnit();
  unit({nal(trail)});
  ASSERT_EQ(log->built, 1);
  ASSERT_EQ(log->units.size(), 2u);
  EXPECT_EQ(log->units[0], annexB({nal(vps), nal(sps), nal(pps), nal(idr)}));
  EXPECT_EQ(log->units[1], annexB({nal(trail)}));
}

TEST_F(StreamServerVideo, LossInsideAPictureDropsItAndTheStreamRecoversAtTheNextKeyUnit) {
  keyUnit();
  unit({nal(trail), nal(trail), nal(trail)}, 1);  // the middle packet is lost
  EXPECT_EQ(log->units.size(), 1u) << "a unit with a hole is not decoded";
  unit({nal(trail)});  // refers to the lost picture
  EXPECT_EQ(log->units.size(), 1u);
  EXPECT_TRUE(stream.refreshPending());
  EXPECT_EQ(pictureLossRequests(), 1u);
  unit({nal(trail)});
  EXPECT_EQ(log->units.size(), 1u) << "nothing is fed while the refresh waits for a key unit";

  keyUnit();
  EXPECT_FALSE(stream.refreshPending());
  EXPECT_EQ(log->built, 2) << "the key unit replaces the decoder";
  EXPECT_EQ(log->closed, 1);
  unit({nal(trail)});
  EXPECT_EQ(log->units.size(), 3u);
}

TEST_F(StreamServerVideo, HardRefreshDropsTheDecoderAndTheNextKeyUnitBuildsOne) {
  keyUnit();
  stream.closeDecoder();
  EXPECT_EQ(log->closed, 1);
  unit({nal(trail)});
  EXPECT_EQ(log->units.size(), 1u);
  keyUnit();
  EXPECT_EQ(log->built, 2);
  EXPECT_EQ(log->units.size(), 2u);
}

// Each recovery costs the phone a key picture: the key unit that answers a refresh must end it.
TEST_F(StreamServerVideo, AKeyUnitEndsARefreshEvenWhenAHardRefreshDroppedTheDecoder) {
  keyUnit();
  stream.handleDecodeError();
  stream.closeDecoder();
  keyUnit();
  EXPECT_FALSE(stream.refreshPending());
  EXPECT_EQ(log->built, 2);
  EXPECT_EQ(log->units.size(), 2u) << "the key unit is decoded, not dropped for another";
  unit({nal(trail)});
  EXPECT_EQ(log->units.size(), 3u);
}

// A decoder's error reaches the event loop after the fact: one from a decoder that a key unit has
// replaced since says nothing of the new one. The new one's errors still count.
TEST_F(StreamServerVideo, ALateErrorOfAReplacedDecoderLeavesItsSuccessorDecoding) {
  keyUnit();
  stream.handleDecodeError();
  keyUnit();
  ASSERT_EQ(log->errorHandlers.size(), 2u);
  log->errorHandlers[0]();
  io.poll();
  EXPECT_FALSE(stream.refreshPending());
  unit({nal(trail)});
  EXPECT_EQ(log->units.size(), 3u);

  io.restart();
  log->errorHandlers[1]();
  io.poll();
  EXPECT_TRUE(stream.refreshPending());
}

TEST_F(StreamServerVideo, AfterStopDecodingNoKeyUnitBuildsADecoder) {
  keyUnit();
  stream.stopDecoding();
  keyUnit();
  EXPECT_EQ(log->built, 1);
  EXPECT_EQ(log->closed, 1);
}

TEST_F(StreamServerVideo, SequenceNumbersWrap) {
  nextSequence = 65533;
  keyUnit();  // 65533, 65534, 65535, 0
  EXPECT_EQ(log->units.size(), 1u);
  EXPECT_EQ(stream.extendedHighestSequence(), 0x10000u);
  stream.handleDatagram(rtp(1, timestamp, true, nal(trail)));
  EXPECT_EQ(log->units.size(), 2u);
  stream.handleDatagram(rtp(65535, timestamp, false, nal(trail)));  // late: 65535 then 1 is a loss
  stream.handleDatagram(rtp(2, timestamp, true, nal(trail)));
  EXPECT_EQ(log->units.size(), 2u);
}

TEST(ExtendedHighestSequence, FollowsWrapsAndIgnoresLatePackets) {
  struct Case {
    std::uint32_t stored;
    std::uint16_t sequence;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {0, 7, 7},                      // the first packet
      {100, 101, 101},                // in order
      {100, 90, 100},                 // late packets do not move it back
      {65535, 0, 0x10000},            // a wrap adds a cycle
      {0x1FFF0, 5, 0x20005},          // and again
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device_services::extendHighestSequence(c.stored, c.sequence), c.expected)
        << c.stored << " then " << c.sequence;
  }
}

TEST_F(StreamServerVideo, DecodeErrorsRequestAKeyFrameAtMostEvery250Milliseconds) {
  stream.handleDecodeError();
  stream.handleDecodeError();
  EXPECT_EQ(pictureLossRequests(), 1u);
  now += milliseconds(250);
  stream.handleDecodeError();
  EXPECT_EQ(pictureLossRequests(), 1u);
  EXPECT_TRUE(stream.refreshPending());
}

TEST_F(StreamServerVideo, DatagramsThatDoNotHoldTheirHeadersAreIgnored) {
  keyUnit();
  Bytes csrcs = rtp(nextSequence, timestamp, true, nal(trail));
  csrcs[0] |= 0x0F;  // 15 CSRCs announced, none there
  stream.handleDatagram(csrcs);
  Bytes extension = rtp(nextSequence, timestamp, true, {0xBE, 0xDE, 0x00, 0x40});
  extension[0] |= 0x10;  // 64 words announced
  stream.handleDatagram(extension);
  stream.handleDatagram(Bytes(11, 0x80));
  EXPECT_EQ(log->units.size(), 1u);

  Bytes withHeaders = rtp(nextSequence++, timestamp, true, {});
  withHeaders[0] |= 0x11;  // one CSRC and an extension of one word
  const Bytes tail = {0, 0, 0, 9, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4};
  withHeaders.insert(withHeaders.end(), tail.begin(), tail.end());
  const Bytes slice = nal(trail);
  withHeaders.insert(withHeaders.end(), slice.begin(), slice.end());
  stream.handleDatagram(withHeaders);
  ASSERT_EQ(log->units.size(), 2u);
  EXPECT_EQ(log->units[1], annexB({slice}));
}

TEST_F(StreamServerVideo, OnlyThePhonesDatagramsOfTheStreamAreRead) {
  const asio::ip::udp::endpoint receiver(asio::ip::make_address("127.0.0.1"), stream.mediaTransport()->port());
  asio::co_spawn(io, stream.receiveLoop(), asio::detached);
  UdpCatcher stranger;
  const auto sendKeyUnit = [&](UdpCatcher& from, std::uint32_t ssrc) {
    const Bytes units[] = {nal(vps), nal(sps), nal(pps), nal(idr)};
    for (std::size_t i = 0; i < std::size(units); ++i) {
      Bytes packet = rtp(nextSequence++, timestamp, i + 1 == std::size(units), units[i]);
      for (int b = 0; b < 4; ++b) packet[8 + b] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * b));
      from.send(packet, receiver);
    }
    timestamp += 3000;
    io.run_for(milliseconds(100));
  };
  struct Case {
    const char* what;
    UdpCatcher* from;
    std::uint32_t ssrc;
    int decoders;
  };
  const Case cases[] = {{"another sender", &stranger, streamSsrc, 0},
                        {"another stream from the phone", &phone, 0x0BADF00D, 0},
                        {"the phone's stream", &phone, streamSsrc, 1}};
  for (const Case& entry : cases) {
    sendKeyUnit(*entry.from, entry.ssrc);
    EXPECT_EQ(log->built, entry.decoders) << entry.what;
  }
}

TEST(StreamServerSsrc, WithoutOneInTheAnswerTheFirstPacketNamesTheStream) {
  asio::io_context io;
  auto log = std::make_shared<DecoderLog>();
  StreamServer stream(io.get_executor(), recordingFactory(log));
  Bytes other = rtp(1, 0, false, nal(vps));
  other[11] ^= 0xFF;
  stream.handleDatagram(other);
  EXPECT_EQ(stream.remoteSsrc(), 0x112233BBu);
  stream.handleDatagram(rtp(2, 0, false, nal(vps)));
  stream.handleDatagram(rtp(3, 0, false, nal(sps)));
  stream.handleDatagram(rtp(4, 0, false, nal(pps)));
  stream.handleDatagram(rtp(5, 0, true, nal(idr)));
  EXPECT_EQ(log->built, 0) << "packets of another SSRC are not read";
}

TEST_F(StreamServerVideo, AUnitPastItsBoundIsDroppedAndTheNextKeyUnitDecodes) {
  keyUnit();
  // Marker-less packets of a key picture, more than the bound in all.
  const Bytes large = nal(idr, Bytes(60000, 0x55));
  const std::size_t packets = StreamServer::maximumUnitBytes / large.size() + 2;
  for (std::size_t i = 0; i < packets; ++i) stream.handleDatagram(rtp(nextSequence++, timestamp, false, large));
  stream.handleDatagram(rtp(nextSequence++, timestamp, true, nal(idr)));
  timestamp += 3000;
  EXPECT_EQ(log->units.size(), 1u) << "the oversized unit is not decoded";
  keyUnit();
  ASSERT_EQ(log->units.size(), 2u);
  EXPECT_EQ(log->units[1], annexB({nal(vps), nal(sps), nal(pps), nal(idr)}));
}

TEST_F(StreamServerVideo, WhileWaitingForAKeyUnitTheRefreshLoopAsksForOne) {
  asio::co_spawn(io, stream.decoderRefreshLoop(), asio::detached);
  io.run_for(milliseconds(400));
  EXPECT_EQ(pictureLossRequests(), 0u) << "nothing is asked before the phone streams";
  unit({nal(trail)});  // the stream flows, but its key unit was missed
  io.run_for(milliseconds(400));
  EXPECT_EQ(pictureLossRequests(), 1u);
  io.run_for(milliseconds(400));
  EXPECT_EQ(pictureLossRequests(), 0u) << "at most one request per 250 ms";
  now += milliseconds(250);
  io.run_for(milliseconds(400));
  EXPECT_EQ(pictureLossRequests(), 1u);
  keyUnit();
  now += milliseconds(250);
  io.run_for(milliseconds(400));
  EXPECT_EQ(pictureLossRequests(), 0u) << "a decoder that has its key unit asks nothing";
}

// While the application shows its own capture, nothing is decoded and nothing asked of the
// phone; waking asks for a key picture at once, and decoding starts again from it.
TEST_F(StreamServerVideo, ARestingStreamDecodesNothingUntilItWakesWithAKeyPicture) {
  asio::co_spawn(io, stream.decoderRefreshLoop(), asio::detached);
  keyUnit();
  unit({nal(trail)});
  ASSERT_EQ(stream.framesDecoded(), 2u);
  stream.setResting(true);
  EXPECT_FALSE(stream.hasDecoder()) << "the decoder's thread and pictures are let go";
  unit({nal(trail)});
  keyUnit();
  unit({nal(trail), nal(trail), nal(trail)}, 1);  // a loss while resting asks for nothing either
  now += milliseconds(500);
  io.run_for(milliseconds(400));
  EXPECT_EQ(stream.framesDecoded(), 2u);
  EXPECT_EQ(log->units.size(), 2u);
  EXPECT_EQ(pictureLossRequests(), 0u);

  stream.setResting(false);
  EXPECT_EQ(pictureLossRequests(), 1u) << "the phone is asked at once";
  unit({nal(trail)});  // sent before the request arrived: it has nothing to refer to
  EXPECT_EQ(stream.framesDecoded(), 2u);
  keyUnit();
  unit({nal(trail)});
  EXPECT_EQ(stream.framesDecoded(), 4u);
  EXPECT_EQ(log->built, 2);
  EXPECT_EQ(log->units.back(), annexB({nal(trail)}));
}

// A key picture of a large screen is hundreds of packets: while they arrive, the request that asked
// for it is answered, and asking again would make the phone encode another one.
TEST_F(StreamServerVideo, NoRequestGoesWhileAKeyUnitArrives) {
  asio::co_spawn(io, stream.decoderRefreshLoop(), asio::detached);
  for (const bool refreshing : {false, true}) {
    SCOPED_TRACE(refreshing ? "a refresh pending" : "no decoder yet");
    if (refreshing) stream.handleDecodeError();
    unit({nal(trail)});
    now += milliseconds(250);
    io.run_for(milliseconds(400));
    pictureLossRequests();
    stream.handleDatagram(rtp(nextSequence++, timestamp, false, nal(vps)));
    stream.handleDatagram(rtp(nextSequence++, timestamp, false, nal(sps)));
    now += milliseconds(250);
    io.run_for(milliseconds(400));
    EXPECT_EQ(pictureLossRequests(), 0u);
    stream.handleDatagram(rtp(nextSequence++, timestamp, false, nal(pps)));
    stream.handleDatagram(rtp(nextSequence++, timestamp, true, nal(idr)));
    timestamp += 3000;
    EXPECT_FALSE(stream.refreshPending());
    ASSERT_TRUE(stream.hasDecoder());
  }
}

TEST_F(StreamServerVideo, AStreamWithoutDatagramsForTheSilenceLimitIsLost) {
  std::optional<std::string> lost;
  asio::co_spawn(io, stream.untilLost(), [&](std::exception_ptr, std::string why) { lost = why; });
  now += StreamServer::silenceLimit - milliseconds(1);
  io.run_for(milliseconds(400));
  unit({nal(trail)});
  now += StreamServer::silenceLimit - milliseconds(1);
  io.run_for(milliseconds(400));
  EXPECT_FALSE(lost) << "datagrams keep the stream alive";
  now += milliseconds(1);
  io.run_for(milliseconds(400));
  EXPECT_EQ(lost, "no datagram for 5000 ms");
}

TEST(RtcpPackets, BytesOnTheWire) {
  EXPECT_EQ(companionPacket(0x01020304, 0xA0B0C0D0),
            (std::array<std::uint8_t, 16>{0x80, 204, 0, 3, 1, 2, 3, 4, 0, 0, 0, 5, 0xA0, 0xB0, 0xC0, 0xD0}));
  // Timestamp 0x00ABCDEF (11259375): bits 8..23 are 0xABCD; ÷ 24 = 469140, mod 65536 = 0x2894.
  EXPECT_EQ(rctlPacket(0x01020304, 0x00ABCDEF, 7, 65537),
            (std::array<std::uint8_t, 32>{0x80, 204, 0, 7,    1,    2,    3, 4, 'R', 'C', 'T', 'L', 0x85, 0, 0, 4,
                                          0xAB, 0xCD, 0, 0,   0,    0,    0, 7, 0x28, 0x94, 0, 0, 0, 1, 0xEA, 0x61}));
  EXPECT_EQ(pictureLossPacket(0x01020304, 0x05060708),
            (std::array<std::uint8_t, 12>{0x81, 206, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(StreamServerVideo, RctlFeedbackFollowsTheStream) {
  RctlPatch patch(stream);
  patch.feedbackTick();
  EXPECT_TRUE(phone.drain().empty()) << "nothing before the receive loop runs";

  // The receive loop marks the transport active; run it until its first receive waits.
  asio::co_spawn(io, patch.receiveLoop(), [](std::exception_ptr) {});
  io.run_for(milliseconds(10));
  patch.feedbackTick();
  EXPECT_TRUE(phone.drain().empty()) << "nothing before the first RTP packet";

  stream.handleDatagram(rtp(1, 0x00ABCDEF, false, nal(trail)));
  stream.handleDatagram(rtp(2, 0x00ABCDEF, true, nal(trail)));
  std::vector<Bytes> sent = phone.drain();
  ASSERT_EQ(sent.size(), 1u);
  const auto companion = companionPacket(0x1234, 0x00ABCDEF);
  EXPECT_EQ(sent[0], Bytes(companion.begin(), companion.end()));
  EXPECT_EQ(patch.lastFramePackets(), 2u);

  for (int tick = 0; tick < 4; ++tick) patch.feedbackTick();
  sent = phone.drain();
  ASSERT_EQ(sent.size(), 2u) << "every other tick: every 50 ms";
  const auto expected = rctlPacket(0x1234, 0x00ABCDEF, 2, 2);
  EXPECT_EQ(sent[0], Bytes(expected.begin(), expected.end()));
  io.stop();
}

// The line says what the patch does here: feedback packets to the phone's video stream.
TEST_F(StreamServerVideo, ApplyingRctlSaysWhatItDoes) {
  std::vector<std::string> lines;
  engine_log::setSink([&lines](LogLevel, std::string_view line) { lines.emplace_back(line); });
  const auto patch = apply_rctl(stream);
  engine_log::setSink({});
  EXPECT_EQ(lines, std::vector<std::string>{"RCTL enabled (RTCP feedback to the phone's video stream)"});
}

TEST_F(StreamServerVideo, NoRctlWithoutAnRtcpDestination) {
  stream.configureForTesting(0x1234, 0x5678, std::nullopt,
                             std::make_unique<device_services::MediaTransport>(
                                 io.get_executor(), asio::ip::make_address("127.0.0.1"), 65536, 65536));
  RctlPatch patch(stream);
  asio::co_spawn(io, patch.receiveLoop(), [](std::exception_ptr) {});
  io.run_for(milliseconds(10));
  stream.handleDatagram(rtp(1, 5, true, nal(trail)));
  patch.feedbackTick();
  EXPECT_TRUE(phone.drain().empty());
  EXPECT_EQ(patch.packetsReceived(), 1u);
  io.stop();
}

}  // namespace stream_server_video_tests
}  // namespace
}  // namespace tessaray_engine
