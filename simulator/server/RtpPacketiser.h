#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace phonesim {

// What an RTP header carries beyond its fixed 12 bytes (the stream's header faults).
struct RtpHeaderExtras {
  std::uint8_t csrcCount = 0;            // 0..15 contributing sources
  bool extension = false;                // a header extension ...
  std::uint8_t extensionWords = 0;       // ... of this many 32-bit words after its own 4 bytes

  std::size_t headerSize() const {
    return 12 + 4u * csrcCount + (extension ? 4 + 4u * extensionWords : 0);
  }
};

// HEVC access units into RTP packets as RFC 7798 lays them out: a NAL unit that fits the
// payload goes whole in a packet of its own, a larger one in fragmentation units (type 49).
// Packets of a picture share its timestamp; the last carries the marker. Sequence numbers run on
// from picture to picture and wrap at 65536.
class RtpPacketiser {
 public:
  // Datagrams stay within a 1500-byte MTU over IPv6 too: less 40 bytes of IPv6, 8 of UDP.
  static constexpr std::size_t maxDatagram = 1452;
  static constexpr std::uint8_t payloadType = 96;
  static constexpr std::uint8_t fragmentationUnit = 49;

  RtpPacketiser(std::uint32_t ssrc, std::uint16_t firstSequence)
      : ssrc_(ssrc), sequence_(firstSequence) {}

  static std::size_t payloadLimit(const RtpHeaderExtras& extras) {
    return maxDatagram - extras.headerSize();
  }

  // Empty NAL units are left out; a picture without any gives no packet.
  std::vector<std::vector<std::uint8_t>> packetise(
      const std::vector<std::span<const std::uint8_t>>& nalUnits, std::uint32_t timestamp,
      const RtpHeaderExtras& extras = {});

  std::uint16_t nextSequence() const { return sequence_; }

 private:
  std::vector<std::uint8_t> header(std::uint32_t timestamp, const RtpHeaderExtras& extras);

  std::uint32_t ssrc_;
  std::uint16_t sequence_;
};

}  // namespace phonesim
