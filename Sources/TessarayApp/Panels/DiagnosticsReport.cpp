/*
 * Turns one set of mirror figures into text in three layers: rows() formats the fields as label
 * and value pairs, displayText() lays those out as padded lines, and exportText() puts a heading
 * before them and the identifier after them. Nothing is cached, so each call formats the fields as
 * they stand. PerformancePanel takes its labels from a default report and later fills in values by
 * index, so the number and order of rows must not depend on the values.
 */
#include "TessarayApp/Panels/DiagnosticsReport.h"

#include "Support/NumberText.h"
#include "TessarayApp/Workflows/WorkflowDate.h"

#include <sys/utsname.h>

#include <charconv>
#include <string_view>

namespace tessaray {

namespace {

// `value` with `decimals` digits after the point, as "%.*f" writes it in the C locale.
std::string fixed(double value, int decimals) {
    // The largest double has 309 digits before the point, so 400 characters leave room for a sign,
    // the point and the single decimal asked for here.
    char digits[400];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals).ptr;
    return std::string(digits, end);
}

}  // namespace

std::vector<DiagnosticsReport::Row> DiagnosticsReport::rows() const {
    return {
        {"Capture rate", fixed(captureFps, 1) + " fps"},
        {"Displayed rate", fixed(displayFps, 1) + " fps"},
        {"Latency p50 / p95", fixed(latencyP50Ms, 0) + " / " + fixed(latencyP95Ms, 0) + " ms"},
        {"Video transport", videoTransport},
        {"Input transport", inputTransport},
        {"Device", deviceName},
        {"State", connectionState},
        {"Engine", engineAlive ? "alive" : "stopped"},
        {"Capture", captureStalled ? "stalled · recovering" : "live"},
        {"Keyboard", keyboardMode},
        {"Target FPS", decimalText(targetFps)},
    };
}

std::string DiagnosticsReport::displayText() const {
    constexpr std::size_t labelWidth = 22;
    std::string text;
    for (const Row& row : rows()) {
        if (!text.empty()) text.push_back('\n');
        text += row.label;
        // The test also keeps the unsigned subtraction from wrapping for a longer label. "Latency
        // p50 / p95" has 17 characters and gets 5 spaces.
        if (row.label.size() < labelWidth) text.append(labelWidth - row.label.size(), ' ');
        text += row.value;
    }
    return text;
}

std::string DiagnosticsReport::exportText(std::chrono::system_clock::time_point generated) const {
    // The udid is added here and is not one of the rows, so the panel's grid does not show it.
    return "Tessaray diagnostics\ngenerated: " + WorkflowDate::formatUTC(generated) + "\napp: " + appVersion +
           "\nLinux: " + operatingSystem + "\n\n" + displayText() + "\nudid: " + udid;
}

std::string DiagnosticsReport::operatingSystemVersion() {
    utsname names{};
    if (::uname(&names) != 0) return "unknown";
    return names.release;
}

std::string DiagnosticsReport::applicationVersion() {
    constexpr std::string_view version = TESSARAY_APP_VERSION;
    return version.empty() ? "dev" : std::string(version);
}

}  // namespace tessaray
