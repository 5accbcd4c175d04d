#pragma once

#include "ControlForegroundAppStatus.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tessaray {

// The engine's answer to a direct app launch that it accepted.
struct ControlAppLaunchReceipt {
    std::string requested;
    std::string name;
    std::string bundleIdentifier;
    std::optional<std::int64_t> processIdentifier;
    bool launchAccepted = true;
    bool foregroundConfirmed = false;
    std::optional<ControlForegroundAppStatus> foreground;

    friend bool operator==(const ControlAppLaunchReceipt&, const ControlAppLaunchReceipt&) = default;
};

}  // namespace tessaray
