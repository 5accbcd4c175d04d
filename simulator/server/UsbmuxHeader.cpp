/*
 * Converts the usbmuxd header between its wire bytes and four integers, using shifts so that the
 * host's byte order does not matter.
 */
#include "UsbmuxHeader.h"

namespace phonesim {
namespace {

// Each byte is widened before its shift, because a plain p[3] would be promoted to a signed int
// and 0x80 << 24 does not fit one. The bytes 10 01 00 00 give 0x110, which is 272.
std::uint32_t readLittle(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void writeLittle(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

UsbmuxHeader UsbmuxHeader::decode(const std::array<std::uint8_t, size>& bytes) {
  UsbmuxHeader header;
  header.length = readLittle(&bytes[0]);
  header.version = readLittle(&bytes[4]);
  header.messageType = readLittle(&bytes[8]);
  header.tag = readLittle(&bytes[12]);
  return header;
}

std::array<std::uint8_t, UsbmuxHeader::size> UsbmuxHeader::encode() const {
  std::array<std::uint8_t, size> bytes{};
  writeLittle(&bytes[0], length);
  writeLittle(&bytes[4], version);
  writeLittle(&bytes[8], messageType);
  writeLittle(&bytes[12], tag);
  return bytes;
}

std::string UsbmuxHeader::message(std::string_view body, std::uint32_t tag) {
  UsbmuxHeader header;
  // The length counts the header too: a 100-byte body is announced as 116.
  header.length = static_cast<std::uint32_t>(size + body.size());
  header.tag = tag;
  auto bytes = header.encode();
  std::string out(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  out.append(body);
  return out;
}

}  // namespace phonesim
