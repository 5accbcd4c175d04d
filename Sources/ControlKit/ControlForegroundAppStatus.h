#pragma once

#include <optional>
#include <string>

namespace tessaray {

// Which app the engine last saw in front on the phone, as its status route reports it.
struct ControlForegroundAppStatus {
    bool available = false;
    bool fresh = false;
    // "connected", "retrying" or "starting" as the engine sends it; "disconnected" or "unknown"
    // when the engine sent a truth value or nothing usable.
    std::string monitor = "unknown";
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> name;
    std::optional<std::string> state;
    // Seconds, as the engine sends them.
    std::optional<double> timestamp;
    std::optional<double> ageMilliseconds;

    friend bool operator==(const ControlForegroundAppStatus&, const ControlForegroundAppStatus&) = default;
};

}  // namespace tessaray
