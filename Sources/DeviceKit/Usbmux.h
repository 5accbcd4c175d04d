#pragma once

#include "DeviceInfo.h"
#include "DeviceKitError.h"

#include <optional>
#include <string>
#include <vector>

namespace tessaray {

// A minimal client of usbmuxd's Unix socket: each call opens its own connection, asks once for
// the device list and closes it. Calls block; they throw only DeviceKitError, and may run on any
// thread, several at once.
//
// The socket is /var/run/usbmuxd, or the path of USBMUXD_SOCKET_ADDRESS when that is "UNIX:/path"
// (the variable that usbmuxd clients and our simulator share). Sends and receives time out after
// 2 s, so a daemon that never answers cannot freeze its caller.
class Usbmux {
public:
    Usbmux() = delete;

    // Every entry usbmuxd reports, in its order.
    static std::vector<DeviceInfo> listDevices();
    // The entries whose connection type is exactly "USB".
    static std::vector<DeviceInfo> usbDevices();
    // The first USB entry with that udid, or the first USB entry without one; noDevice otherwise.
    static DeviceInfo pick(const std::optional<std::string>& udid);
    // The entry the engine session talks through: the first Network entry with that udid, else the
    // first USB one; noDevice otherwise.
    static DeviceInfo controlPeer(const std::string& udid);
};

}  // namespace tessaray
