#pragma once

#include "DeviceKit/DeviceInfo.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaray {

// Where the boot finds its phone: usbmuxd's device list in the application, a fake in tests.
// Calls block and throw DeviceKitError; any thread.
class DeviceDirectory {
public:
    virtual ~DeviceDirectory() = default;
    // The USB entry with that udid (the first USB entry without one).
    virtual DeviceInfo pick(const std::optional<std::string>& udid) = 0;
    // The entry the engine talks through: a network entry before the USB one.
    virtual DeviceInfo controlPeer(const std::string& udid) = 0;
    // The USB entries, in the daemon's order: what the device picker lists.
    virtual std::vector<DeviceInfo> usbDevices() = 0;

    // usbmuxd's.
    static std::shared_ptr<DeviceDirectory> usbmux();
};

}  // namespace tessaray
