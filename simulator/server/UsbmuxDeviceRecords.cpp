/*
 * Builds the property lists that describe the simulated phone to usbmuxd clients. deviceList()
 * wraps one attached() record per entry, so a client finds the same record in a list reply and in
 * a pushed message. Nothing is kept between calls: what varies comes from the entry, the ID and
 * the options.
 */
#include "UsbmuxDeviceRecords.h"

#include <array>

namespace phonesim {

std::string UsbmuxDeviceRecords::networkAddress() {
  constexpr std::array<unsigned char, 16> sockaddrIn{16, 2, 0, 0, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  return std::string(sockaddrIn.begin(), sockaddrIn.end());
}

Plist UsbmuxDeviceRecords::attached(const DeviceList::Entry& entry, std::uint64_t deviceId, const SimulatorOptions& options) {
  Plist properties = Plist::dictionary();
  // One fact has two wire forms: a network entry gives 1 or "Network", a USB entry 0 or "USB".
  if (entry.integerConnectionType) {
    properties.set("ConnectionType", Plist::integer(entry.network ? 1 : 0));
  } else {
    properties.set("ConnectionType", Plist::string(entry.network ? "Network" : "USB"));
  }
  properties.set("DeviceID", Plist::integer(deviceId));
  if (entry.network) {
    properties.set("EscapedFullServiceName", Plist::string(escapedFullServiceName));
    properties.set("InterfaceIndex", Plist::integer(interfaceIndex));
    properties.set("NetworkAddress", Plist::data(networkAddress()));
  } else {
    properties.set("LocationID", Plist::integer(locationId));
    properties.set("ProductID", Plist::integer(productId));
  }
  if (entry.hasSerialNumber) properties.set("SerialNumber", Plist::string(options.udid));
  properties.set("DeviceName", Plist::string(options.name));
  properties.set("ProductType", Plist::string(options.productType));
  properties.set("ProductVersion", Plist::string(options.productVersion));
  Plist record = Plist::dictionary();
  record.set("DeviceID", Plist::integer(deviceId));
  record.set("MessageType", Plist::string("Attached"));
  record.set("Properties", std::move(properties));
  return record;
}

Plist UsbmuxDeviceRecords::detached(std::uint64_t deviceId) {
  Plist record = Plist::dictionary();
  record.set("DeviceID", Plist::integer(deviceId));
  record.set("MessageType", Plist::string("Detached"));
  return record;
}

Plist UsbmuxDeviceRecords::deviceList(const DeviceList& devices, const SimulatorOptions& options) {
  Plist list = Plist::array();
  std::uint64_t deviceId = 0;
  // The ID is the entry's position counted from 1, so three entries get 1, 2 and 3.
  // UsbmuxSession::listen() numbers its first records the same way and connect() checks DeviceID
  // against that range, so the three must change together.
  for (const DeviceList::Entry& entry : devices.entries()) list.append(attached(entry, ++deviceId, options));
  Plist reply = Plist::dictionary();
  reply.set("DeviceList", std::move(list));
  return reply;
}

}  // namespace phonesim
