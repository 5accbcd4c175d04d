#pragma once

#include <cstdint>

#include "Json.h"

namespace phonesim {

// What the simulator's own layers counted (the phone model counts its input separately).
struct ServerCounters {
  std::uint64_t usbmuxRequests = 0;
  std::uint64_t listDevices = 0;
  std::uint64_t connects = 0;          // Connect answered 0
  std::uint64_t refusedConnects = 0;   // Connect answered 3
  std::uint64_t tunnelsOpened = 0;
  std::uint64_t touches = 0;
  std::uint64_t keyboardServices = 0;
  std::uint64_t keyboardReports = 0;
  std::uint64_t buttons = 0;
  std::uint64_t appLists = 0;
  std::uint64_t appLaunches = 0;
  std::uint64_t notificationEvents = 0;  // app-state events pushed, per stream
  std::uint64_t transportResets = 0;     // connections dropped by resetTransport
  std::uint64_t rtcpPackets = 0;
  std::uint64_t framesRendered = 0;
  std::uint64_t overflows = 0;  // connections dropped for leaving too much output unread

  Json toJson() const {
    return Json{{"usbmuxRequests", usbmuxRequests},   {"listDevices", listDevices},
                {"connects", connects},               {"refusedConnects", refusedConnects},
                {"tunnelsOpened", tunnelsOpened},     {"touches", touches},
                {"keyboardServices", keyboardServices}, {"keyboardReports", keyboardReports},
                {"buttons", buttons},                 {"appLists", appLists},
                {"appLaunches", appLaunches},         {"notificationEvents", notificationEvents},
                {"transportResets", transportResets}, {"rtcpPackets", rtcpPackets},
                {"framesRendered", framesRendered},   {"overflows", overflows}};
  }
};

}  // namespace phonesim
