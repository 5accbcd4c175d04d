#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// The scheme, host and port of a base URL as typed: a saved token belongs to the origin it was
// saved with, and goes nowhere else.
struct AIProviderOrigin {
    std::string scheme;  // lower-cased
    std::string host;    // lower-cased, an IPv6 address in its brackets
    std::optional<long> port;

    // The parts of "scheme://[userinfo@]host[:port]/…"; none without a scheme or a host, or with a
    // port that is not a number up to 65535.
    static std::optional<AIProviderOrigin> parse(std::string_view url);
    // "scheme://host:port", with the scheme's default port (443, 80, else -1) when none is given;
    // none for a text without a scheme or a host.
    static std::optional<std::string> of(std::string_view url);
};

}  // namespace tessaray
