/*
 * Turns connection types to and from their text, looks up service ports and makes random session
 * identifiers.
 */
#include "device_services.h"

#include <array>
#include <random>

namespace tessaray_engine::device_services {

std::string_view rawValue(ConnectionType type) {
  switch (type) {
    case ConnectionType::usb:
      return "USB";
    case ConnectionType::network:
      return "Network";
  }
  // Reached only by a value outside the enumerators, which is treated as USB.
  return "USB";
}

std::optional<ConnectionType> connectionTypeFromRaw(std::string_view raw) {
  for (const ConnectionType type : {ConnectionType::usb, ConnectionType::network}) {
    if (rawValue(type) == raw) return type;
  }
  return std::nullopt;
}

DeviceServicesError::DeviceServicesError(DeviceServicesErrorKind kind, std::string message)
    : std::runtime_error(std::move(message)), kind_(kind) {}

std::optional<std::uint16_t> ServiceDiscovery::port(std::string_view serviceName) const {
  // The map's transparent comparator lets find take the string_view without building a string.
  const auto found = ports.find(serviceName);
  if (found == ports.end()) return std::nullopt;
  return found->second;
}

std::string makeSessionIdentifier() {
  std::random_device device;
  std::array<std::uint8_t, 16> bytes{};
  // Each 32-bit word fills four bytes, lowest first: 0x11223344 is stored as 44 33 22 11.
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = device();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, so 32 digits and 4 dashes fill the 36 reserved
    // characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(hex[bytes[i] >> 4]);
    text.push_back(hex[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace tessaray_engine::device_services
