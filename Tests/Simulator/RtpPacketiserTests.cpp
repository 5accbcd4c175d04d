// RTP packetising of HEVC (RFC 7798) and reading the receiver's RTCP.
#include <gtest/gtest.h>

#include <numeric>

#include "RtcpFeedback.h"
#include "RtpPacketiser.h"
#include "VideoTestSupport.h"

namespace simtest {
namespace {

using phonesim::RtcpKind;
using phonesim::RtpHeaderExtras;
using phonesim::RtpPacketiser;

// A NAL unit of that size: an IDR header with temporal id 1 (and layer bits that must survive
// fragmentation), then counting bytes.
Bytes nalUnit(std::size_t size, std::uint8_t type = 19) {
  // Sizes 0 and 1 return early, because the two header bytes written below would not fit. Size 0
  // gives the empty unit that the packetiser has to leave out.
  Bytes unit(size);
  if (size < 2) return unit;
  // The step of 7 is odd, so the values repeat only after 256 bytes. A byte lost, doubled or moved
  // at a fragment boundary therefore shows up when the reassembled unit is compared.
  for (std::size_t i = 0; i < size; ++i) unit[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // For type 19 this gives 19 << 1 | 1 = 0x27. The top bit, F, stays clear as long as the type
  // fits in six bits.
  unit[0] = static_cast<std::uint8_t>(type << 1 | 0x01);  // layer id's high bit
  unit[1] = 0x09;                                         // layer id's low bits, tid 1
  return unit;
}

// The largest NAL unit that still travels whole behind a bare 12-byte RTP header: 1452 - 12 = 1440
// bytes.
constexpr std::size_t plainLimit = RtpPacketiser::maxDatagram - 12;
// A fragment spends three bytes on its two-byte payload header and one-byte fragment header, which
// leaves 1440 - 3 = 1437 for data.
constexpr std::size_t fragmentRoom = plainLimit - 3;

// One row of the table: the units of a picture, the header extras its packets carry and the
// datagrams that must result.
struct Case {
  const char* name;
  std::vector<std::size_t> nalSizes;
  RtpHeaderExtras extras;
  std::vector<std::size_t> datagramSizes;  // expected, in order
};

// Sends a picture through the packetiser and back through the test assembler, so both the datagram
// sizes and the recovered bytes are checked. A unit's own two header bytes are not sent as
// fragment data, since the fragment headers carry their content. One byte over the limit is thus
// 1441 - 2 = 1439 data bytes, split 1437 + 2, and the second datagram has 12 + 3 + 2 = 17 bytes.
TEST(RtpPacketiser, SingleUnitsAndFragmentsAroundThePayloadLimit) {
  const RtpHeaderExtras heavy{15, true, 64};  // 12 + 60 + 4 + 256 bytes of header
  // The larger header comes out of the same datagram budget: 1452 - 332 = 1120 bytes are left for
  // a whole unit.
  const std::size_t heavyLimit = RtpPacketiser::maxDatagram - heavy.headerSize();
  const Case cases[] = {
      {"small", {40}, {}, {52}},
      {"exactly the limit", {plainLimit}, {}, {1452}},
      {"one byte over", {plainLimit + 1}, {}, {1452, 12 + 3 + 2}},
      {"two full fragments", {2 + 2 * fragmentRoom}, {}, {1452, 1452}},
      {"a third fragment of one byte", {3 + 2 * fragmentRoom}, {}, {1452, 1452, 16}},
      {"parameter sets then a slice", {24, 40, 8, 3000}, {}, {36, 52, 20, 1452, 1452, 12 + 3 + 3000 - 2 - 2 * fragmentRoom}},
      {"header extras at their limit", {heavyLimit}, heavy, {1452}},
      {"header extras one over", {heavyLimit + 1}, heavy, {1452, heavy.headerSize() + 3 + 2}},
      {"empty units are left out", {0, 30, 0}, {}, {42}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> units;
    // The size is read before the push, so only the fourth unit gets type 1. In the parameter sets
    // case that is the 3000-byte slice, whose last fragment holds 2998 - 2 * 1437 = 124 bytes.
    for (std::size_t size : c.nalSizes) units.push_back(nalUnit(size, static_cast<std::uint8_t>(units.size() == 3 ? 1 : 19)));
    // The spans point into the vectors in units, which must stay alive and unchanged until the
    // packets are made.
    std::vector<std::span<const std::uint8_t>> spans(units.begin(), units.end());
    RtpPacketiser packetiser(0xA1B2C3D4, 1000);
    const auto packets = packetiser.packetise(spans, 0x01020304, c.extras);

    std::vector<std::size_t> sizes;
    AccessUnitAssembler assembler;
    // Overwritten for each packet, so the checks after the loop see what the assembler returned
    // for the last one: the picture has to be complete exactly there.
    std::optional<AccessUnit> unit;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      sizes.push_back(packets[i].size());
      auto view = readRtp(packets[i]);
      ASSERT_TRUE(view);
      EXPECT_EQ(view->payloadType, RtpPacketiser::payloadType);
      EXPECT_EQ(view->sequence, 1000 + i);
      EXPECT_EQ(view->timestamp, 0x01020304u);
      EXPECT_EQ(view->ssrc, 0xA1B2C3D4u);
      EXPECT_EQ(view->csrcCount, c.extras.csrcCount);
      EXPECT_EQ(view->extension, c.extras.extension);
      EXPECT_EQ(view->headerSize, c.extras.headerSize());
      // The marker bit ends the access unit, so it belongs on the last packet of the picture and
      // not on the last fragment of each unit.
      EXPECT_EQ(view->marker, i + 1 == packets.size()) << "packet " << i;
      // Type 49 is the fragmentation unit of RFC 7798. Its third byte has the start bit at 0x80
      // and the end bit at 0x40, so a preceding fragment without the end bit means that this
      // packet continues the same unit.
      if (view->payload.size() >= 3 && ((view->payload[0] >> 1) & 0x3F) == 49) {
        // The payload header keeps F, layer and tid; start and end bits on the outer fragments.
        const bool previousIsFragment = i > 0 && ((readRtp(packets[i - 1])->payload[0] >> 1) & 0x3F) == 49 &&
                                        !(readRtp(packets[i - 1])->payload[2] & 0x40);
        // The mask keeps F and the high layer bit but drops the type, which is 49 here instead of
        // the unit's own.
        EXPECT_EQ(view->payload[0] & 0x81, 0x01);
        EXPECT_EQ(view->payload[1], 0x09);
        EXPECT_EQ(bool(view->payload[2] & 0x80), !previousIsFragment) << "start bit, packet " << i;
      }
      unit = assembler.add(*view);
    }
    EXPECT_EQ(sizes, c.datagramSizes);
    ASSERT_TRUE(unit);
    EXPECT_TRUE(unit->intact);
    // Empty units produce no packet, so the receiver cannot know of them and they are taken out of
    // the comparison.
    std::vector<Bytes> expected;
    for (auto& u : units)
      if (!u.empty()) expected.push_back(u);
    EXPECT_EQ(unit->nalUnits, expected);
    EXPECT_EQ(packetiser.nextSequence(), 1000 + packets.size());
  }
}

// The 16-bit sequence number belongs to the packetiser and not to a picture. Two pictures of two
// packets, starting at 65534, must give 65534, 65535, 0 and 1.
TEST(RtpPacketiser, SequenceNumbersWrapAndRunOnAcrossPictures) {
  RtpPacketiser packetiser(7, 65534);
  // 1450 bytes leave 1448 of fragment data, split 1437 + 11, hence two packets per picture.
  const Bytes big = nalUnit(plainLimit + 10);
  const std::vector<std::span<const std::uint8_t>> one{std::span(big)};
  const auto first = packetiser.packetise(one, 100);
  const auto second = packetiser.packetise(one, 3100);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  const std::uint16_t expected[] = {65534, 65535, 0, 1};
  const std::vector<Bytes> all = {first[0], first[1], second[0], second[1]};
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto view = readRtp(all[i]);
    EXPECT_EQ(view->sequence, expected[i]);
    EXPECT_EQ(view->timestamp, i < 2 ? 100u : 3100u);
    EXPECT_EQ(view->marker, i % 2 == 1);
  }
  // A picture without units sends nothing and must not use up a number, or the receiver would take
  // the gap for a lost packet.
  EXPECT_TRUE(packetiser.packetise({}, 6100).empty());
  EXPECT_EQ(packetiser.nextSequence(), 2);
}

// Writes the words in network byte order: 0x80CC0003 becomes 80 CC 00 03.
Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t value : values)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  return out;
}

// An RTCP length field counts 32-bit words less one: 3 in the companion packet means 16 bytes, 2
// in the picture loss packet means 12. The reader steps through a compound datagram by these
// lengths, so one that runs past the end must stop it while the packets before it are kept.
TEST(RtcpFeedback, ReadsEachPacketOfADatagramWithinItsBounds) {
  const Bytes companion = words({0x80CC0003, 0x11111111, 5, 0x00ABCDEF});
  const Bytes rctl = words({0x80CC0007, 0x11111111, 0x5243544C, 0x85000004, 0x00AB0000, 3, 0x12340000, 0x0007EA61});
  const Bytes pli = words({0x81CE0002, 0x11111111, 0x22222222});
  const Bytes receiverReport = words({0x80C90001, 0x11111111});
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  Bytes companionNamedOtherwise = companion;
  // Byte 11 is the low byte of the third word. Changing it alone turns the packet into kind other,
  // so the packet type is not enough to recognise a companion.
  companionNamedOtherwise[11] = 6;
  Bytes versionOne = pli;
  // The top two bits hold the version: 0x81 has 2 there and 0x41 has 1, with the lower six bits
  // unchanged.
  versionOne[0] = 0x41;
  Bytes longerThanSent = pli;
  // Now claims 4 * 4 = 16 bytes where only 12 follow.
  longerThanSent[3] = 3;
  const struct {
    const char* name;
    Bytes datagram;
    std::vector<RtcpKind> kinds;
  } cases[] = {
      {"companion", companion, {RtcpKind::companion}},
      {"rate control", rctl, {RtcpKind::rateControl}},
      {"picture loss", pli, {RtcpKind::pictureLoss}},
      {"compound", join({receiverReport, pli, companion}), {RtcpKind::other, RtcpKind::pictureLoss, RtcpKind::companion}},
      {"application packet of another kind", companionNamedOtherwise, {RtcpKind::other}},
      {"not version 2", versionOne, {}},
      {"length past the datagram", longerThanSent, {}},
      {"a good packet, then a cut one", join({companion, Bytes(pli.begin(), pli.begin() + 10)}), {RtcpKind::companion}},
      {"too short for a header", Bytes{0x80, 0xCE, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packets = phonesim::readRtcp(c.datagram);
    std::vector<RtcpKind> kinds;
    for (const auto& packet : packets) kinds.push_back(packet.kind);
    EXPECT_EQ(kinds, c.kinds);
    for (const auto& packet : packets) {
      // The sender is checked only for the kinds the reader recognises; the media source only for
      // picture loss, where the third word holds it.
      if (packet.kind == RtcpKind::other) continue;
      EXPECT_EQ(packet.senderSsrc, 0x11111111u);
      if (packet.kind == RtcpKind::pictureLoss) {
        EXPECT_EQ(packet.mediaSsrc, 0x22222222u);
      }
    }
  }
}

}  // namespace
}  // namespace simtest
