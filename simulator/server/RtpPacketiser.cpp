/*
 * Turns one picture's HEVC NAL units into RTP datagrams, whole or in fragments. packetise asks
 * header for the start of each packet and appends the payload; header also advances the sequence
 * number, the only state that changes between pictures. The marker is set at the end, once the
 * last packet is known.
 */
#include "RtpPacketiser.h"

#include <algorithm>

namespace phonesim {
namespace {

void putWord(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

// Uses up a sequence number on each call, so it must run once per packet, in sending order. The
// 16-bit counter goes from 65535 to 0.
std::vector<std::uint8_t> RtpPacketiser::header(std::uint32_t timestamp, const RtpHeaderExtras& extras) {
  std::vector<std::uint8_t> out;
  out.reserve(maxDatagram);
  // Version 2 in the top bits, then the extension flag and the CSRC count: two sources with an
  // extension give 0x92.
  out.push_back(static_cast<std::uint8_t>(0x80 | (extras.extension ? 0x10 : 0) | (extras.csrcCount & 0x0F)));
  out.push_back(payloadType);
  out.push_back(static_cast<std::uint8_t>(sequence_ >> 8));
  out.push_back(static_cast<std::uint8_t>(sequence_));
  ++sequence_;
  putWord(out, timestamp);
  putWord(out, ssrc_);
  for (std::uint32_t i = 0; i < (extras.csrcCount & 0x0F); ++i) putWord(out, 0x0C500000u + i);
  if (extras.extension) {
    out.push_back(0xBE);  // the one-byte-header profile; its elements are padding here
    out.push_back(0xDE);
    out.push_back(0);
    out.push_back(extras.extensionWords);
    out.insert(out.end(), 4u * extras.extensionWords, 0);
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> RtpPacketiser::packetise(
    const std::vector<std::span<const std::uint8_t>>& nalUnits, std::uint32_t timestamp,
    const RtpHeaderExtras& extras) {
  std::vector<std::vector<std::uint8_t>> packets;
  const std::size_t limit = payloadLimit(extras);
  for (const auto& unit : nalUnits) {
    if (unit.empty()) continue;
    if (unit.size() <= limit) {
      auto packet = header(timestamp, extras);
      packet.insert(packet.end(), unit.begin(), unit.end());
      packets.push_back(std::move(packet));
      continue;
    }
    // The payload header keeps the unit's F bit, layer and temporal id; the FU header its type.
    const std::uint8_t payloadHeader0 = static_cast<std::uint8_t>((unit[0] & 0x81) | (fragmentationUnit << 1));
    const std::uint8_t type = static_cast<std::uint8_t>((unit[0] >> 1) & 0x3F);
    // Three bytes go to the payload header and FU header. Without extras the limit is 1440 and
    // room 1437, so a 3000-byte unit, less its own two header bytes, splits into 1437, 1437 and
    // 124.
    const std::size_t room = limit - 3;
    for (std::size_t offset = 2; offset < unit.size();) {
      const std::size_t take = std::min(room, unit.size() - offset);
      std::uint8_t fuHeader = type;
      // A unit over the limit always needs at least two fragments, so start and end never meet in
      // one packet.
      if (offset == 2) fuHeader |= 0x80;                  // start
      if (offset + take == unit.size()) fuHeader |= 0x40;  // end
      auto packet = header(timestamp, extras);
      packet.push_back(payloadHeader0);
      packet.push_back(unit[1]);
      packet.push_back(fuHeader);
      packet.insert(packet.end(), unit.begin() + static_cast<std::ptrdiff_t>(offset),
                    unit.begin() + static_cast<std::ptrdiff_t>(offset + take));
      packets.push_back(std::move(packet));
      offset += take;
    }
  }
  if (!packets.empty()) packets.back()[1] |= 0x80;  // marker: the picture's last packet
  return packets;
}

}  // namespace phonesim
