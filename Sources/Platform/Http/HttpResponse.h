#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaray {

// A reply as received: any status counts as a reply, including 4xx and 5xx.
struct HttpResponse {
    long status = 0;
    // Header names as the server wrote them, in order; values trimmed.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the last header of that name, compared without regard to letter case.
    std::optional<std::string> header(std::string_view name) const;
};

}  // namespace tessaray
