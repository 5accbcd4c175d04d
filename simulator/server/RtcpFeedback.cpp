/*
 * Splits a compound RTCP datagram into packets and sorts each by its type, size and the word after
 * the sender's SSRC. Each round takes one packet off the front of the span, without copying the
 * bytes.
 */
#include "RtcpFeedback.h"

namespace phonesim {
namespace {

std::uint32_t word(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) << 24 | static_cast<std::uint32_t>(bytes[offset + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 8 | bytes[offset + 3];
}

constexpr std::uint32_t rctlName = 0x5243544C;  // "RCTL"

}  // namespace

std::vector<RtcpPacket> readRtcp(std::span<const std::uint8_t> datagram) {
  std::vector<RtcpPacket> packets;
  while (datagram.size() >= 8) {
    if ((datagram[0] >> 6) != 2) break;
    // The length field counts 32-bit words less one: a field of 3 gives 4 * (3 + 1) = 16 bytes,
    // and 7 gives 32.
    const std::size_t size = 4 * (static_cast<std::size_t>(datagram[2] << 8 | datagram[3]) + 1);
    if (size > datagram.size()) break;
    const auto packet = datagram.first(size);
    const std::uint8_t format = packet[0] & 0x1F;
    const std::uint8_t type = packet[1];
    RtcpPacket item;
    item.senderSsrc = word(packet, 4);
    // In each branch the size test comes before word(packet, 8), which needs 12 bytes.
    if (type == 206 && format == 1 && size >= 12) {
      item.kind = RtcpKind::pictureLoss;
      item.mediaSsrc = word(packet, 8);
    } else if (type == 204 && size == 16 && word(packet, 8) == 5) {
      item.kind = RtcpKind::companion;
    } else if (type == 204 && size == 32 && word(packet, 8) == rctlName) {
      item.kind = RtcpKind::rateControl;
    }
    packets.push_back(item);
    datagram = datagram.subspan(size);
  }
  return packets;
}

}  // namespace phonesim
