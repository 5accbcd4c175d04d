/*
 * Answers each device lookup by forwarding it to the static Usbmux functions, so the object keeps
 * no state and no result between calls.
 */
#include "TessarayApp/App/DeviceDirectory.h"

#include "DeviceKit/Usbmux.h"

namespace tessaray {

namespace {

class UsbmuxDirectory final : public DeviceDirectory {
public:
    DeviceInfo pick(const std::optional<std::string>& udid) override { return Usbmux::pick(udid); }
    DeviceInfo controlPeer(const std::string& udid) override { return Usbmux::controlPeer(udid); }
    std::vector<DeviceInfo> usbDevices() override { return Usbmux::usbDevices(); }
};

}  // namespace

// Each call makes a new directory; callers share nothing through it.
std::shared_ptr<DeviceDirectory> DeviceDirectory::usbmux() { return std::make_shared<UsbmuxDirectory>(); }

}  // namespace tessaray
