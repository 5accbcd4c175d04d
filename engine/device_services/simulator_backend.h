#pragma once

// The backend that reaches PhoneSimulator: usbmuxd at a Unix socket, then one connection per
// service in the simulator's framing (simulator/PROTOCOL.md).

#include <string>

#include "device_services.h"

namespace tessaray_engine::device_services {

class SimulatorDeviceServices final : public DeviceServices {
 public:
  // usbmuxSocketPath: normally usbmuxSocketPath(getenv("USBMUXD_SOCKET_ADDRESS")).
  SimulatorDeviceServices(const asio::any_io_executor& executor, std::string usbmuxSocketPath);

  // Finds the device with the request's identifier and connection type in usbmuxd's list and
  // opens the tunnel through its tunnel port.
  asio::awaitable<std::unique_ptr<Tunnel>> openTunnel(const TunnelRequest& request) override;

 private:
  asio::any_io_executor executor_;
  std::string usbmuxSocketPath_;
};

}  // namespace tessaray_engine::device_services
