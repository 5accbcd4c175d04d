/*
 * Reads RTP headers in place: parseRtpPacket() moves a header length forward over the CSRC list
 * and the extension, takes padding off the end, and returns what lies between as a view, so the
 * datagram must outlive the packet. The sequence helper works on plain numbers and keeps no state.
 */
#include "rtp_packet.h"

namespace tessaray_engine::device_services {

namespace {

// Does no bounds check: offset + 3 must lie inside bytes.
std::uint32_t word(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
         (std::uint32_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
}

}  // namespace

std::uint32_t rtpTimestamp(std::span<const std::uint8_t> datagram) { return word(datagram, 4); }

bool isRtcpPayloadType(std::uint8_t payloadType) { return payloadType >= 64 && payloadType <= 95; }

std::optional<RtpPacket> parseRtpPacket(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < rtpFixedHeaderBytes) return std::nullopt;
  const std::uint8_t first = datagram[0];
  // The low four bits count CSRC entries: 0x82 gives 12 + 4 * 2 = 20 bytes.
  std::size_t header = rtpFixedHeaderBytes + 4 * std::size_t{first & 0x0Fu};
  if (header > datagram.size()) return std::nullopt;
  if ((first & 0x10) != 0) {
    if (header + 4 > datagram.size()) return std::nullopt;
    const std::size_t words = (std::size_t{datagram[header + 2]} << 8) | datagram[header + 3];
    header += 4 + 4 * words;
    if (header > datagram.size()) return std::nullopt;
  }
  std::size_t end = datagram.size();
  if ((first & 0x20) != 0) {
    const std::size_t padding = datagram.back();
    // The subtraction cannot wrap, as header was checked against the size. Padding may fill the
    // whole rest, leaving an empty payload.
    if (padding == 0 || padding > end - header) return std::nullopt;
    end -= padding;
  }
  RtpPacket packet;
  packet.marker = (datagram[1] & 0x80) != 0;
  packet.payloadType = datagram[1] & 0x7F;
  packet.sequence = static_cast<std::uint16_t>((datagram[2] << 8) | datagram[3]);
  packet.timestamp = word(datagram, 4);
  packet.ssrc = word(datagram, 8);
  packet.payload = datagram.subspan(header, end - header);
  return packet;
}

std::uint32_t extendHighestSequence(std::uint32_t stored, std::uint16_t sequence) {
  std::uint32_t cycles = stored >> 16;
  const std::uint32_t low = stored & 0xFFFFu;
  // A fall of more than half the range is a wrap: stored 0x0000FFFE with sequence 1 gives
  // 0x00010001.
  if (sequence < low && low - sequence > 32768) cycles = (cycles + 1) & 0xFFFFu;
  const std::uint32_t candidate = (cycles << 16) | sequence;
  if (stored == 0 || candidate - stored < 0x80000000u) return candidate;
  return stored;
}

}  // namespace tessaray_engine::device_services
