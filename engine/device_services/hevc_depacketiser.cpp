/*
 * Sorts an RTP payload by the type in its two-byte header and hands complete NAL units to the
 * sink. Single and aggregated units go out as views into the payload, while fragments gather in a
 * buffer the caller keeps between calls. Payloads must come in sequence order, since gaps are not
 * detected here.
 */
#include "hevc_depacketiser.h"

namespace tessaray_engine::device_services {

namespace {

constexpr int aggregationPacket = 48;
constexpr int fragmentationUnit = 49;
constexpr int payloadContentInformation = 50;

void aggregation(std::span<const std::uint8_t> payload, const NalSink& sink) {
  std::size_t offset = 2;
  while (offset + 2 <= payload.size()) {
    // The length is 16 bits, high byte first: 0x01 0x2C is 300.
    const std::size_t size = (std::size_t{payload[offset]} << 8) | payload[offset + 1];
    offset += 2;
    if (size == 0 || size > payload.size() - offset) return;
    sink(payload.subspan(offset, size));
    offset += size;
  }
}

void fragment(std::span<const std::uint8_t> payload, FragmentBuffer& buffer, const NalSink& sink) {
  if (payload.size() < 3) return;
  // Start flag, end flag, then six bits of type. For type 19, payload[0] 0x62 and header 0x93
  // rebuild the first byte as 0x26.
  const std::uint8_t header = payload[2];
  const bool start = (header & 0x80) != 0;
  const bool end = (header & 0x40) != 0;
  const std::span<const std::uint8_t> data = payload.subspan(3);
  if (start) {
    // A new start discards a unit whose end never came.
    buffer.clear();
    buffer.open = true;
    // The unit's own header: F and the layer bits of the payload header, the type of the FU header.
    buffer.bytes.push_back(static_cast<std::uint8_t>((payload[0] & 0x81) | ((header & 0x3F) << 1)));
    buffer.bytes.push_back(payload[1]);
  } else if (!buffer.open) {
    return;
  }
  // The buffer never exceeds the maximum, so the subtraction cannot wrap. After the drop,
  // fragments are ignored until the next start.
  if (data.size() > FragmentBuffer::maximumBytes - buffer.bytes.size()) {
    buffer.clear();
    return;
  }
  buffer.bytes.insert(buffer.bytes.end(), data.begin(), data.end());
  if (end) {
    sink(buffer.bytes);
    buffer.clear();
  }
}

}  // namespace

void depacketiseHevc(std::span<const std::uint8_t> payload, FragmentBuffer& buffer, const NalSink& sink) {
  if (payload.size() < 2) return;
  const int type = (payload[0] >> 1) & 0x3F;
  switch (type) {
    case aggregationPacket:
      aggregation(payload, sink);
      return;
    case fragmentationUnit:
      fragment(payload, buffer, sink);
      return;
    case payloadContentInformation:
      return;
    default:
      sink(payload);
  }
}

}  // namespace tessaray_engine::device_services
