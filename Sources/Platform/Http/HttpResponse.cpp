/*
 * Replaces request headers and looks up reply headers in ordered lists, both through one name
 * comparison that ignores ASCII case.
 */
#include "HttpResponse.h"

#include "HttpRequest.h"

#include <algorithm>

namespace tessaray {

namespace {
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(x) == lower(y);
           });
}
}  // namespace

void HttpRequest::setHeader(std::string name, std::string value) {
    for (auto& header : headers) {
        if (equalsIgnoringCase(header.first, name)) {
            // The new spelling of the name is kept too; later duplicates stay.
            header = {std::move(name), std::move(value)};
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (equalsIgnoringCase(it->first, name)) return it->second;
    return std::nullopt;
}

}  // namespace tessaray
