#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "DeviceList.h"
#include "Plist.h"
#include "SimulatorOptions.h"

namespace phonesim {

// The records usbmuxd gives out for the device list: the ListDevices reply, and the Attached and
// Detached messages pushed to a Listen connection. Every entry describes the one simulated phone
// with the properties a real daemon reports for its kind, so that real clients accept the list:
// USB entries carry LocationID and ProductID; Network entries carry NetworkAddress (a socket
// address as the daemon stores it), EscapedFullServiceName and InterfaceIndex.
struct UsbmuxDeviceRecords {
  // The phone's address on the network: 127.0.0.1 (the simulator serves loopback only), as the
// 16-byte BSD sockaddr_in image: length byte, family AF_INET (2), port 0, address, zero padding.
  static std::string networkAddress();
  static constexpr std::string_view escapedFullServiceName =
      "02:7e:55:00:00:01@fe80::7e:55ff:fe00:1._apple-mobdev2._tcp.local.";
  static constexpr std::uint64_t interfaceIndex = 1;  // the loopback interface
  static constexpr std::uint64_t locationId = 0x14100000;
  static constexpr std::uint64_t productId = 0x12A8;  // the product ID iPhones report on USB

  // {"DeviceID", "MessageType": "Attached", "Properties"} for the entry at deviceId (1-based).
  static Plist attached(const DeviceList::Entry& entry, std::uint64_t deviceId,
                        const SimulatorOptions& options);
  // {"DeviceID", "MessageType": "Detached"}.
  static Plist detached(std::uint64_t deviceId);
  // {"DeviceList": [attached record, ...]}.
  static Plist deviceList(const DeviceList& devices, const SimulatorOptions& options);
};

}  // namespace phonesim
