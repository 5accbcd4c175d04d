#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tessaray {

// The mirror's health as the performance panel shows it and the diagnostics copy carries it. The
// defaults are the report of a controller that is gone.
struct DiagnosticsReport {
    double captureFps = 0;
    double displayFps = 0;
    double latencyP50Ms = 0;
    double latencyP95Ms = 0;
    std::string videoTransport = "—";
    std::string inputTransport = "—";
    std::string deviceName = "—";
    std::string udid = "—";
    std::string connectionState = "—";
    bool engineAlive = false;
    bool captureStalled = false;
    std::string keyboardMode = "—";
    int targetFps = 120;
    // The kernel release.
    std::string operatingSystem = operatingSystemVersion();
    std::string appVersion = applicationVersion();

    struct Row {
        std::string label;
        std::string value;
        bool operator==(const Row&) const = default;
    };
    // The eleven labels and their values, in the order both texts show them.
    std::vector<Row> rows() const;
    // Eleven lines, each label padded to 22 characters, without a final line break.
    std::string displayText() const;
    // The heading with `generated` in UTC, the versions, the display text and the identifier,
    // without a final line break.
    std::string exportText(std::chrono::system_clock::time_point generated) const;

    // The running kernel's release, as uname gives it.
    static std::string operatingSystemVersion();
    // The version this build was given, "dev" for a development build.
    static std::string applicationVersion();
};

}  // namespace tessaray
