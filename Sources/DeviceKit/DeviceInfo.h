#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tessaray {

// One entry of usbmuxd's device list. A phone reachable both by USB and over the network is two
// entries with the same udid.
struct DeviceInfo {
    DeviceInfo(std::string udid, std::string connectionType, std::optional<std::string> name = std::nullopt,
               std::optional<std::string> productType = std::nullopt,
               std::optional<std::string> productVersion = std::nullopt)
        : udid(std::move(udid)),
          connectionType(std::move(connectionType)),
          name(std::move(name)),
          productType(std::move(productType)),
          productVersion(std::move(productVersion)) {}

    std::string udid;
    // "USB" or "Network" as usbmuxd reports it.
    std::string connectionType;
    std::optional<std::string> name;
    std::optional<std::string> productType;
    std::optional<std::string> productVersion;

    // The name (or "iPhone") and the product type in parentheses (or "unknown").
    std::string displayTitle() const;

    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

}  // namespace tessaray
