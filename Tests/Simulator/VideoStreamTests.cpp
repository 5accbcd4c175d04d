// The display stream end to end: HEVC over RTP from an in-process simulator to a receiver of the
// test's own, decoded with libavcodec; the RTCP sink; the stream's faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "RtpPacketiser.h"
#include "VideoTestSupport.h"

namespace simtest {
namespace {

using phonesim::RtpPacketiser;

TEST(VideoStream, ReachesTheReceiverDecodableWithTheFrameNumberInTheCorner) {
  VideoSession session;
  HevcTestDecoder decoder;
  std::vector<std::uint64_t> frameNumbers;
  bool first = true;
  std::uint32_t lastTimestamp = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (frameNumbers.size() < 8 && std::chrono::steady_clock::now() < deadline) {
    auto unit = session.nextAccessUnit();
    ASSERT_TRUE(unit);
    EXPECT_TRUE(unit->intact);
    if (first) {
      // The receiver can start from the first picture.
      EXPECT_TRUE(unit->key());
      EXPECT_TRUE(unit->hasParameterSets());
      ASSERT_EQ(nalType(unit->nalUnits.front()), 32);  // VPS first
    } else {
      EXPECT_NE(unit->timestamp, lastTimestamp);
    }
    first = false;
    lastTimestamp = unit->timestamp;
    for (const auto& picture : decoder.decode(*unit)) {
      EXPECT_EQ(picture.width, 180);
      EXPECT_EQ(picture.height, 390);
      auto stamp = picture.stamp();
      ASSERT_TRUE(stamp) << "picture " << frameNumbers.size();
      frameNumbers.push_back(stamp->frameNumber);
    }
  }
  ASSERT_GE(frameNumbers.size(), 8u);
  for (std::size_t i = 1; i < frameNumbers.size(); ++i) EXPECT_GT(frameNumbers[i], frameNumbers[i - 1]);
  const Json video = session.simulator().control().state()["video"];
  EXPECT_EQ(video["streams"], 1);
  EXPECT_GE(video["framesEncoded"].get<int>(), 8);
  EXPECT_GE(video["keyFrames"].get<int>(), 1);
  // The pictures sent are noted with their frame numbers, drawing times and sending ends: the one
  // before the last received had ended its sending before the last was encoded.
  bool noted = false;
  for (const Json& entry : video["recentSent"]) {
    EXPECT_LE(entry[1].get<std::uint64_t>(), entry[2].get<std::uint64_t>()) << entry.dump();
    noted = noted || entry[0].get<std::uint64_t>() == frameNumbers[frameNumbers.size() - 2];
  }
  EXPECT_TRUE(noted) << video["recentSent"].dump();
}

Bytes wordsOf(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t value : values)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  return out;
}

Json videoCounters(VideoSession& session) { return session.simulator().control().state()["video"]; }

Json waitForVideo(VideoSession& session, const std::function<bool(const Json&)>& predicate) {
  return waitForState(session.simulator().control(),
                      [&](const Json& state) { return predicate(state["video"]); })["video"];
}

// Whether one of the next access units is a key unit. After its first the stream makes key
// frames only on request, so one within a few units is the request's.
bool keyWithin(VideoSession& session, int units) {
  for (int i = 0; i < units; ++i) {
    auto unit = session.nextAccessUnit();
    if (!unit) return false;
    if (unit->key()) return true;
  }
  return false;
}

bool keyAfterPictureLoss(VideoSession& session) {
  session.sendRtcp(session.pictureLoss());
  // The picture being encoded as the request comes may still be a P picture.
  return keyWithin(session, 3);
}

TEST(VideoStream, APictureLossRequestGetsAKeyFrameAndTheOtherFeedbackIsCounted) {
  VideoSession session;
  ASSERT_TRUE(session.nextKeyUnit());  // the stream's first picture
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(session.nextAccessUnit());

  const std::uint32_t receiver = session.receiverSsrc();
  session.sendRtcp(wordsOf({0x80CC0003, receiver, 5, 1234}));
  session.sendRtcp(wordsOf({0x80CC0003, receiver, 5, 1235}));
  session.sendRtcp(wordsOf({0x80CC0007, receiver, 0x5243544C, 0x85000004, 0, 2, 0, 0x0002EA61}));
  session.sendRtcp(session.pictureLoss(session.ssrc() + 1));  // about another stream: no answer
  EXPECT_FALSE(keyWithin(session, 10));
  EXPECT_TRUE(keyAfterPictureLoss(session));
  const Json video = waitForVideo(session, [](const Json& v) { return v["pictureLossRequests"] == 1; });
  EXPECT_EQ(video["companionPackets"], 2);
  EXPECT_EQ(video["rctlPackets"], 1);
  EXPECT_EQ(video["otherRtcp"], 1);
  EXPECT_EQ(video["pictureLossIgnored"], 0);
  EXPECT_EQ(session.simulator().control().state()["counters"]["rtcpPackets"], 5);
}

std::uint32_t wordAt(const Bytes& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}

// A still screen, as a phone's encoder has it: no picture for its refreshes, sender reports that
// say the phone is there, and a key picture when the receiver asks for one.
TEST(VideoStream, AStillScreenSendsReportsAndAKeyPictureWhenAskedButNoPictures) {
  VideoSession session({"--frame-stamp", "off", "--clock", "09:41"});
  ASSERT_TRUE(session.nextKeyUnit());
  // Once the screen has settled (its first pictures may follow a change of the state), many
  // refreshes at 60 a second pass without a picture.
  const auto quiet = [&session] {
    for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;)
      if (!session.nextAccessUnit(700ms)) return true;
    return false;
  };
  ASSERT_TRUE(quiet()) << "a still screen's refreshes are sent again";

  std::vector<Bytes> reports;
  for (int i = 0; i < 2; ++i) {
    auto report = session.nextReport();
    ASSERT_TRUE(report) << "no sender report";
    reports.push_back(std::move(*report));
  }
  for (const Bytes& report : reports) {
    ASSERT_EQ(report.size(), 28u);
    EXPECT_EQ(report[0], 0x80);
    EXPECT_EQ(report[1], 200);  // sender report
    EXPECT_EQ(wordAt(report, 4), session.ssrc());
    EXPECT_GT(wordAt(report, 20), 0u) << "the first picture's packets";
  }
  EXPECT_EQ(wordAt(reports[0], 20), wordAt(reports[1], 20)) << "packets sent between the reports";
  EXPECT_NE(wordAt(reports[0], 16), wordAt(reports[1], 16)) << "the RTP clock runs on";

  EXPECT_TRUE(keyAfterPictureLoss(session));
  EXPECT_TRUE(quiet()) << "after the key picture the screen is still again";
}

TEST(VideoStream, IgnoredPictureLossRequestsAreCountedButNotAnswered) {
  VideoSession session;
  ASSERT_TRUE(session.nextKeyUnit());
  session.simulator().control().fault({{"name", "ignorePictureLoss"}, {"count", 1}});
  session.sendRtcp(session.pictureLoss());
  EXPECT_FALSE(keyWithin(session, 10));
  EXPECT_TRUE(keyAfterPictureLoss(session));  // the fault held for one request
  const Json video = waitForVideo(session, [](const Json& v) { return v["pictureLossRequests"] == 2; });
  EXPECT_EQ(video["pictureLossIgnored"], 1);
}

// Datagrams from the stream, as they come, from the moment a fault is set.
std::vector<Bytes> datagramsAfterFault(VideoSession& session, const Json& fault, std::size_t count) {
  session.simulator().control().fault(fault);
  std::vector<Bytes> datagrams;
  while (datagrams.size() < count) {
    auto datagram = session.nextDatagram();
    if (!datagram) break;
    datagrams.push_back(std::move(*datagram));
  }
  return datagrams;
}

std::vector<std::uint16_t> sequences(const std::vector<Bytes>& datagrams) {
  std::vector<std::uint16_t> out;
  for (const auto& datagram : datagrams)
    if (auto view = readRtp(datagram)) out.push_back(view->sequence);
  return out;
}

TEST(VideoStream, PacketFaultsShapeTheDatagramsOnTheWire) {
  using Check = std::function<void(const std::vector<Bytes>&)>;
  const struct {
    const char* name;
    Json fault;
    Check check;
  } cases[] = {
      {"one packet dropped after two",
       {{"name", "rtpDrop"}, {"after", 2}, {"count", 1}},
       [](const std::vector<Bytes>& datagrams) {
         const auto seq = sequences(datagrams);
         int gaps = 0;
         for (std::size_t i = 1; i < seq.size(); ++i) {
           const auto step = static_cast<std::uint16_t>(seq[i] - seq[i - 1]);
           if (step != 1) {
             EXPECT_EQ(step, 2) << "at " << i;
             ++gaps;
           }
         }
         EXPECT_EQ(gaps, 1);
       }},
      {"two packets swapped",
       {{"name", "rtpReorder"}},
       [](const std::vector<Bytes>& datagrams) {
         const auto seq = sequences(datagrams);
         int backwards = 0;
         for (std::size_t i = 1; i < seq.size(); ++i)
           if (static_cast<std::uint16_t>(seq[i - 1] - seq[i]) == 1) ++backwards;
         EXPECT_EQ(backwards, 1);
         auto sorted = seq;
         std::sort(sorted.begin(), sorted.end());
         EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());  // none lost, none twice
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoSession session;
    ASSERT_TRUE(session.nextAccessUnit());
    c.check(datagramsAfterFault(session, c.fault, 30));
  }
}

TEST(VideoStream, ShortDatagramsGoBeforeThePacketWhoseHeaderTheyCut) {
  const struct {
    const char* kind;
    std::size_t size;
    std::uint8_t firstByte;
  } cases[] = {{"header", 8, 0x80}, {"csrc", 12, 0x8F}, {"extension", 16, 0x90}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    VideoSession session;
    ASSERT_TRUE(session.nextAccessUnit());
    const auto datagrams = datagramsAfterFault(session, {{"name", "rtpShort"}, {"kind", c.kind}, {"count", 2}}, 20);
    std::vector<std::size_t> shortOnes;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      if (readRtp(datagrams[i])) continue;
      shortOnes.push_back(i);
      EXPECT_EQ(datagrams[i].size(), c.size);
      EXPECT_EQ(datagrams[i][0], c.firstByte);
      ASSERT_LT(i + 1, datagrams.size());
      const auto next = readRtp(datagrams[i + 1]);
      ASSERT_TRUE(next);
      EXPECT_EQ(datagrams[i][2] << 8 | datagrams[i][3], next->sequence);
    }
    EXPECT_EQ(shortOnes.size(), 2u);
    EXPECT_EQ(videoCounters(session)["shortDatagrams"], 2);
  }
}

TEST(VideoStream, HeaderExtrasKeepTheStreamDecodableWithinTheMtu) {
  const struct {
    const char* name;
    Json fault;
    std::uint8_t csrcs;
    bool extension;
    std::size_t headerSize;
  } cases[] = {
      {"contributing sources", {{"name", "rtpCsrc"}, {"csrcs", 15}}, 15, false, 72},
      {"header extension", {{"name", "rtpExtension"}, {"words", 64}}, 0, true, 12 + 4 + 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoSession session({"--width", "390", "--height", "844"});  // key frames of many packets
    ASSERT_TRUE(session.nextAccessUnit());
    session.simulator().control().fault(c.fault);
    session.sendRtcp(session.pictureLoss());
    HevcTestDecoder decoder;
    std::optional<std::uint64_t> frameNumber;
    std::size_t packets = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool keySeen = false;
    bool faulted = false;
    AccessUnitAssembler assembler;
    while (!frameNumber && std::chrono::steady_clock::now() < deadline) {
      auto datagram = session.nextDatagram();
      ASSERT_TRUE(datagram);
      auto view = readRtp(*datagram);
      ASSERT_TRUE(view);
      EXPECT_LE(datagram->size(), RtpPacketiser::maxDatagram);
      // Packets sent before the fault took hold come first; from the first that carries it, all do.
      faulted = faulted || (view->csrcCount == c.csrcs && view->extension == c.extension);
      if (!faulted) continue;
      ++packets;
      EXPECT_EQ(view->csrcCount, c.csrcs);
      EXPECT_EQ(view->extension, c.extension);
      EXPECT_EQ(view->headerSize, c.headerSize);
      auto unit = assembler.add(*view);
      if (!unit || !unit->intact) continue;
      keySeen = keySeen || unit->key();
      if (!keySeen) continue;
      for (const auto& picture : decoder.decode(*unit))
        if (auto stamp = picture.stamp()) frameNumber = stamp->frameNumber;
    }
    EXPECT_TRUE(frameNumber);
    EXPECT_GT(packets, 2u);
  }
}

TEST(VideoStream, AStallSendsNothingForItsTimeThenTheStreamGoesOn) {
  VideoSession session;
  ASSERT_TRUE(session.nextAccessUnit());
  session.simulator().control().fault({{"name", "videoStall"}, {"ms", 400}});
  // Datagrams until the stall's gap has passed: a busy machine can only lengthen it, and a stall
  // that never ends runs into the bound.
  auto last = std::chrono::steady_clock::now();
  std::chrono::milliseconds longest{0};
  const auto end = last + 10s;
  while (longest < 300ms && std::chrono::steady_clock::now() < end) {
    if (!session.nextDatagram(5000ms)) break;
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
    last = now;
  }
  EXPECT_GE(longest.count(), 300);
  // The pictures drawn meanwhile were held back, as many as a busy machine drew.
  EXPECT_GT(videoCounters(session)["framesStalled"].get<int>(), 0);
  EXPECT_TRUE(session.nextAccessUnit(5000ms));
}

TEST(VideoStream, ASizeChangeStartsOverWithNewParameterSets) {
  VideoSession session;
  ASSERT_TRUE(session.nextKeyUnit());
  const auto decodedSizeOfNextKey = [&session]() -> std::pair<int, int> {
    HevcTestDecoder decoder;
    auto unit = session.nextKeyUnit(2000ms);
    if (!unit) return {0, 0};
    EXPECT_TRUE(unit->hasParameterSets());
    for (const auto& picture : decoder.decode(*unit)) {
      EXPECT_TRUE(picture.stamp());
      return {picture.width, picture.height};
    }
    return {-1, -1};
  };
  session.simulator().control().fault({{"name", "videoSize"}, {"width", 240}, {"height", 120}});
  EXPECT_EQ(decodedSizeOfNextKey(), std::pair(240, 120));
  EXPECT_EQ(session.simulator().control().call({{"op", "clearFaults"}})["ok"], true);
  EXPECT_EQ(decodedSizeOfNextKey(), std::pair(180, 390));
}

}  // namespace
}  // namespace simtest
