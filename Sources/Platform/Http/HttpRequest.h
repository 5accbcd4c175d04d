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
    // Replies with a longer body fail with HttpTransportError::Kind::responseTooLarge.
    std::size_t maxResponseBytes = 16 * 1024 * 1024;
};

}  // namespace tessaray
