/*
 * Maps each service to its name and device port and back, by linear search in one constant table.
 * The forward lookups go through rowOf and yield a value for whatever they are given; the reverse
 * ones yield nullopt for a name or port that no row carries.
 */
#include "DeviceService.h"

namespace phonesim {
namespace {

struct ServiceRow {
  DeviceService service;
  std::string_view name;
  std::uint16_t port;
};

constexpr std::array<ServiceRow, 6> serviceTable{{
    {DeviceService::tunnel, "tunnel", 58783},
    {DeviceService::display, "com.apple.coredevice.displayservice", 49152},
    {DeviceService::universalHid, "com.apple.coredevice.hid.universalhidservice", 49153},
    {DeviceService::indigo, "com.apple.coredevice.hid.indigo", 49154},
    {DeviceService::appService, "com.apple.coredevice.appservice", 49155},
    {DeviceService::instruments, "com.apple.instruments.dtservicehub", 49156},
}};

const ServiceRow& rowOf(DeviceService service) {
  for (const auto& row : serviceTable)
    if (row.service == service) return row;
  // Reached only for a value without a row, which then reads as the tunnel; a new enumerator needs
  // a row above and a place in allDeviceServices.
  return serviceTable.front();
}

}  // namespace

std::string_view rawValue(DeviceService service) { return rowOf(service).name; }

std::optional<DeviceService> deviceServiceFromRaw(std::string_view name) {
  for (const auto& row : serviceTable)
    if (row.name == name) return row.service;
  return std::nullopt;
}

std::uint16_t devicePort(DeviceService service) { return rowOf(service).port; }

// The 64-bit parameter is compared without narrowing, so 65536 + 49152 does not match 49152.
std::optional<DeviceService> deviceServiceAtPort(std::uint64_t port) {
  for (const auto& row : serviceTable)
    if (row.port == port) return row.service;
  return std::nullopt;
}

const std::array<DeviceService, 6>& allDeviceServices() {
  static const std::array<DeviceService, 6> all{
      DeviceService::tunnel,     DeviceService::display,    DeviceService::universalHid,
      DeviceService::indigo,     DeviceService::appService, DeviceService::instruments};
  return all;
}

}  // namespace phonesim
