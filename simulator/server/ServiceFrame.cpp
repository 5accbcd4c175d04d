/*
 * Packs a JSON message into one length-prefixed frame and decodes such a prefix, independent of
 * the host's byte order.
 */
#include "ServiceFrame.h"

namespace phonesim {

// Bytes are widened first, as 0x80 << 24 overflows an int. 00 00 01 02 gives 258.
std::uint32_t ServiceFrame::decodeLength(const std::array<std::uint8_t, prefixSize>& prefix) {
  return static_cast<std::uint32_t>(prefix[0]) << 24 | static_cast<std::uint32_t>(prefix[1]) << 16 |
         static_cast<std::uint32_t>(prefix[2]) << 8 | static_cast<std::uint32_t>(prefix[3]);
}

std::string ServiceFrame::encode(const Json& message) {
  std::string body = dumpJson(message);
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(prefixSize + body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  out.append(body);
  return out;
}

}  // namespace phonesim
