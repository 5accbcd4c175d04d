#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace phonesim {

// The services of the simulated phone, each at its own device port behind usbmuxd's Connect.
enum class DeviceService { tunnel, display, universalHid, indigo, appService, instruments };

// The service name used in the hello, the discovery and the control socket.
std::string_view rawValue(DeviceService service);
std::optional<DeviceService> deviceServiceFromRaw(std::string_view name);

std::uint16_t devicePort(DeviceService service);
std::optional<DeviceService> deviceServiceAtPort(std::uint64_t port);

const std::array<DeviceService, 6>& allDeviceServices();

}  // namespace phonesim
