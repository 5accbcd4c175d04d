#pragma once

// The engine's client of usbmuxd: the device list and connections to a device's ports.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_services.h"

namespace tessaray_engine::device_services {

inline constexpr std::string_view defaultUsbmuxSocketPath = "/var/run/usbmuxd";

// The socket path named by a value of USBMUXD_SOCKET_ADDRESS ("UNIX:/path"), or the default when
// there is none. Any other form (usbmuxd over TCP) is refused with serviceUnavailable rather than
// silently reaching another daemon.
std::string usbmuxSocketPath(const char* environmentValue);

struct UsbmuxDevice {
  std::uint32_t deviceId = 0;
  std::optional<std::string> serialNumber;
  std::optional<ConnectionType> connectionType;  // none for a type we do not know
};

class UsbmuxClient {
 public:
  UsbmuxClient(const asio::any_io_executor& executor, std::string socketPath);

  const std::string& socketPath() const { return socketPath_; }

  asio::awaitable<std::vector<UsbmuxDevice>> listDevices();

  // A connection that carries the service at port on the device from its first byte on. A
  // refused connection throws std::system_error with asio::error::connection_refused, an unknown device
  // DeviceServicesError deviceNotFound.
  asio::awaitable<asio::local::stream_protocol::socket> connect(std::uint32_t deviceId, std::uint16_t port);

 private:
  asio::any_io_executor executor_;
  std::string socketPath_;
  std::uint32_t nextTag_ = 1;
};

}  // namespace tessaray_engine::device_services
