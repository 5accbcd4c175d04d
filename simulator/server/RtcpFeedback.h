#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace phonesim {

// What the receiver's RTCP says, packet by packet.
enum class RtcpKind {
  pictureLoss,  // payload-specific feedback (206), format 1
  companion,    // application-defined (204), 16 bytes, word 5 after the SSRC: sent per frame
  rateControl,  // application-defined (204), 32 bytes, name "RCTL": sent every 50 ms
  other,        // any other well-formed packet
};

struct RtcpPacket {
  RtcpKind kind = RtcpKind::other;
  std::uint32_t senderSsrc = 0;
  std::uint32_t mediaSsrc = 0;  // picture loss only: the stream it is about
};

// The packets of a (compound) RTCP datagram, in order. Reading stops at the first packet that is
// not version 2 or whose length runs past the datagram.
std::vector<RtcpPacket> readRtcp(std::span<const std::uint8_t> datagram);

}  // namespace phonesim
