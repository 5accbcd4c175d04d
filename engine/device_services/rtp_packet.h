#pragma once

// The fixed RTP header (RFC 3550) read from a datagram, with every length it announces checked
// against the datagram before anything behind it is read.

#include <cstdint>
#include <optional>
#include <span>

namespace tessaray_engine::device_services {

struct RtpPacket {
  bool marker = false;
  std::uint8_t payloadType = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::span<const std::uint8_t> payload;  // inside the datagram, padding removed
};

inline constexpr std::size_t rtpFixedHeaderBytes = 12;

// RTP timestamp of a datagram of at least 12 bytes (bytes 4 to 7, big-endian).
std::uint32_t rtpTimestamp(std::span<const std::uint8_t> datagram);

// Payload types 64 to 95 are RTCP sharing the port (RFC 5761).
bool isRtcpPayloadType(std::uint8_t payloadType);

// None when the datagram is shorter than its header says: the 12 fixed bytes, 4 per CSRC, the
// extension's 4 bytes and its announced words, and with padding the count in the last byte.
std::optional<RtpPacket> parseRtpPacket(std::span<const std::uint8_t> datagram);

// The extended highest sequence number of RFC 3550 kept the way the receiver reports it: the
// upper 16 bits count cycles, the lower hold the newest in-order sequence number.
std::uint32_t extendHighestSequence(std::uint32_t stored, std::uint16_t sequence);

}  // namespace tessaray_engine::device_services
