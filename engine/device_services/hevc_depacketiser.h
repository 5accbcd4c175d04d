#pragma once

// RTP payloads of HEVC (RFC 7798) back into NAL units: single NAL unit packets, aggregation
// packets (type 48) and fragmentation units (type 49). Every length is checked against the
// bytes that carry it; whatever does not fit is ignored, never read past. Decoding order
// numbers are not used (the stream is sent with sprop-max-don-diff 0).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tessaray_engine::device_services {

// The NAL unit being put together from fragmentation units.
struct FragmentBuffer {
  // Past this a fragmented unit is dropped: no picture of a phone screen comes near it.
  static constexpr std::size_t maximumBytes = 16 * 1024 * 1024;

  std::vector<std::uint8_t> bytes;
  bool open = false;  // a start fragment was seen and no end yet

  void clear() {
    bytes.clear();
    open = false;
  }
};

using NalSink = std::function<void(std::span<const std::uint8_t> nal)>;

// Hands each complete NAL unit of one payload to sink, in order. A fragment without its start,
// a unit of an aggregation packet that runs past the payload, a fragmented unit that would grow
// past FragmentBuffer::maximumBytes and payloads too short for their headers are ignored.
void depacketiseHevc(std::span<const std::uint8_t> payload, FragmentBuffer& fragment, const NalSink& sink);

}  // namespace tessaray_engine::device_services
