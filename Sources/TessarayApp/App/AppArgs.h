#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaray {

// The command line of the application, parsed once at launch.
struct AppArgs {
    // The USB-attached phone to boot at once, skipping onboarding and the device picker.
    std::optional<std::string> udid;
    // The mirror area the window is first sized for, in points.
    double width = 340;
    double height = 720;
    // The application's web port: the local API's unless TESSARAY_API_PORT is set, and, plus one,
    // the engine's. Taken as given; the launch checks its range.
    std::int64_t httpPort = 8090;
    // Print the studio address at launch; openWeb also opens it in the default browser.
    bool web = false;
    bool openWeb = false;

    bool operator==(const AppArgs&) const = default;

    // -h or --help was reached: the caller prints usageText() on standard error and exits with 0.
    struct HelpRequested {
        bool operator==(const HelpRequested&) const = default;
    };
    using ParseResult = std::variant<AppArgs, HelpRequested>;

    // Parses the full argument list, program name first. Never fails: unknown arguments, missing
    // values and values that do not parse are passed over.
    static ParseResult parse(const std::vector<std::string>& arguments);

    // The usage text, lines joined by line feeds, without a final one.
    static std::string_view usageText();
};

}  // namespace tessaray
