#include "TessarayApp/App/AppArgs.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace tessaray {

namespace {

// The C library's number forms, read in the C locale, the whole text being the number. A value
// that is not finite (nan, inf, or too large for a double) is refused too: it would reach the
// window's geometry and conversions to integers.
std::optional<double> parseFloatingPoint(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // strtod skips leading white space, which must fail here.
    const char first = text.front();
    if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, cLocale);
    // An embedded NUL ends the conversion early and so fails like any trailing character.
    if (end != text.c_str() + text.size()) return std::nullopt;
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// An optional sign and one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parseInteger(const std::string& text) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // from_chars takes a minus sign but not a plus sign; a plus sign must not let a minus through.
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin == end || *begin < '0' || *begin > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value, 10);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

constexpr std::string_view usage =
    "Tessaray \u2014 a live phone mirror\n"
    "\n"
    "  Tessaray [--udid UDID] [--width 340] [--height 720] [--web] [--open-web] [--web-port 8090]\n"
    "\n"
    "Video comes from the phone's screen-capture device when the desktop\n"
    "offers one (TESSARAY_CAPTURE_SOCKET), else from the engine's video\n"
    "ring. Control goes through TessarayEngine's tunnel to the phone.\n"
    "\n"
    "Dez Evorir Ezizez Parameters:\n"
    "  --web          Serve Dez Evorir Ezizez at http://127.0.0.1:<port>/web\n"
    "  --open-web     Serve Dez Evorir Ezizez and open it in the default browser\n"
    "  --web-port N   Specify custom port for HTTP API and Dez Evorir Ezizez (default: 8090)\n"
    "\n"
    "Without --udid, a device picker lists USB iPhones at launch.\n"
    "Requires bin/TessarayEngine (./tools/build_engine.sh).";

}  // namespace

AppArgs::ParseResult AppArgs::parse(const std::vector<std::string>& arguments) {
    AppArgs args;
    std::size_t i = 1;
    while (i < arguments.size()) {
        const std::string& argument = arguments[i];
        const std::string* value = i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;
        if (argument == "--udid") {
            if (value) args.udid = *value;
            i += 2;
        } else if (argument == "--width" || argument == "--height") {
            if (value) {
                if (const auto number = parseFloatingPoint(*value)) (argument == "--width" ? args.width : args.height) = *number;
            }
            i += 2;
        } else if (argument == "--http-port" || argument == "--web-port") {
            if (value) {
                if (const auto port = parseInteger(*value)) args.httpPort = *port;
            }
            i += 2;
        } else if (argument == "--web") {
            args.web = true;
            i += 1;
        } else if (argument == "--open-web") {
            args.openWeb = true;
            args.web = true;
            i += 1;
        } else if (argument == "-h" || argument == "--help") {
            return HelpRequested{};
        } else {
            i += 1;
        }
    }
    return args;
}

std::string_view AppArgs::usageText() { return usage; }

}  // namespace tessaray
