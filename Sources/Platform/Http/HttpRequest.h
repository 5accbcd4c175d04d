#pragma once

#include "Support/Clock.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaray {

// One HTTP request as HttpClient sends it. Only the headers given here are added to what the
// transport itself needs: no Content-Type is invented for a body that comes without one.
struct HttpRequest {
    std::string method = "GET";
    // An absolute http or https URL.
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // The whole exchange from the call on, waiting for a free connection and connecting
    // included; zero or less means no limit.
    Nanoseconds timeout = std::chrono::seconds(60);
    // Longest time without a byte moving either way (connecting included); zero or less means no
    // limit. Ends the request with the same error as `timeout`.
    Nanoseconds idleTimeout{0};
    // Replies with a longer body fail with HttpTransportError::Kind::responseTooLarge: at once when
    // the declared length says so, before any of the body is read, else as soon as the bytes
    // received pass it.
    std::size_t maxResponseBytes = 16 * 1024 * 1024;

    // Sets a header, replacing the first one of that name (compared without regard to letter
    // case) if there is one.
    void setHeader(std::string name, std::string value);
};

}  // namespace tessaray
