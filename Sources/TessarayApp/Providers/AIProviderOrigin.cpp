#include "AIProviderOrigin.h"

#include "Support/TextTrim.h"

#include <cctype>
#include <charconv>

namespace tessaray {

namespace {

// The casts matter: isalpha and isalnum are undefined for negative values, which a non-ASCII byte
// in a plain char can be.
bool isSchemeText(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
    for (const char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

std::optional<AIProviderOrigin> AIProviderOrigin::parse(std::string_view url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || !isSchemeText(url.substr(0, schemeEnd))) return std::nullopt;
    std::string_view authority = url.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last @ ends the user info, so a@b@host leaves host.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // Colons inside an IPv6 address do not start a port, so one is sought only after the bracket:
    // [::1]:8080 gives [::1] and 8080.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const auto rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    AIProviderOrigin result{asciiLowercased(url.substr(0, schemeEnd)), asciiLowercased(host), std::nullopt};
    // A bare trailing colon, as in host:, counts as no port given.
    if (!port.empty()) {
        long value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        // Stopping short of the end means trailing characters, as in 80x.
        if (error != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
        result.port = value;
    }
    return result;
}

std::optional<std::string> AIProviderOrigin::of(std::string_view url) {
    const auto parts = parse(url);
    if (!parts) return std::nullopt;
    const long port = parts->port ? *parts->port : parts->scheme == "https" ? 443 : parts->scheme == "http" ? 80 : -1;
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    return parts->scheme + "://" + parts->host + ":" + std::string(digits, end);
}

}  // namespace tessaray
