#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phonesim {

// What usbmuxd's ListDevices reports: the one simulated phone, listed once per entry.
class DeviceList {
 public:
  struct Entry {
    bool network = false;                 // "Network" rather than "USB"
    bool integerConnectionType = false;   // ConnectionType as 0 or 1 instead of text
    bool hasSerialNumber = true;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  static constexpr std::size_t maxEntries = 64;
  static constexpr std::string_view defaultSpec = "usb,network";

  // "usb,network:int,usb:noserial": kinds usb or network, modifiers :int and :noserial. An empty
  // text is an empty list. nullopt for anything else.
  static std::optional<DeviceList> parse(std::string_view spec);

  const std::vector<Entry>& entries() const { return entries_; }

  // What a usbmuxd listener hears when the list changes from before to after. A DeviceID is the
  // entry's position, so an entry that changed at a position leaves and comes back: departures
  // first, then arrivals, each in DeviceID order.
  struct Change {
    std::uint64_t deviceId = 0;
    std::optional<Entry> attached;  // nullopt: detached
  };
  static std::vector<Change> changes(const DeviceList& before, const DeviceList& after);

 private:
  std::vector<Entry> entries_;
};

}  // namespace phonesim
