#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaray {

// The pieces of one HTTP request as the local API reads them. Everything here is a pure function
// of the bytes, so the connection and the tests share it.
struct LocalAPIRequest {
    // Lower-case keys, percent-decoded values; a later pair replaces an earlier one.
    using Query = std::map<std::string, std::string>;

    std::string method;  // upper-cased
    std::string path;    // the target up to its first "?", not decoded
    Query query;
    // Whether the connection stays open after the reply: with HTTP/1.1 (or no version) unless a
    // Connection header names "close", with HTTP/1.0 only when one names "keep-alive".
    bool keepAlive = true;

    // The announced body length: none when the header block has no usable Content-Length line,
    // `malformed` when a line is there but its value is not a string of decimal digits (no sign), or when
    // two lines disagree (a peer and a proxy could frame the body differently).
    struct ContentLength {
        std::uint64_t length = 0;
        bool malformed = false;
        bool present = false;
    };
    // Lines whose name is exactly "content-length" (any case, nothing around the name) count; a
    // line with nothing after the colon is passed over. A value past 2^63 saturates.
    static ContentLength contentLength(std::string_view header);

    // Whether the request line or a header line holds a NUL, or a CR or LF that does not end a
    // line: bytes a field never holds, which a peer and a proxy could each take differently.
    static bool hasInvalidByte(std::string_view header);

    // Whether a header line begins with a space or a tab: a line folded onto the one before
    // (obsolete line folding), whose field a peer and a proxy could read differently.
    static bool hasFoldedLine(std::string_view header);

    // The request line's method, target and version, and the Connection header; none when the
    // request line has fewer than two pieces.
    static std::optional<LocalAPIRequest> parse(std::string_view header);

    // "?" characters before the path are skipped; the query text follows the next "?".
    static void splitTarget(std::string_view target, std::string& path, Query& query);
    static Query parseQuery(std::string_view text);
    // %XX escapes decoded; none when an escape is malformed or the result is not UTF-8.
    static std::optional<std::string> percentDecoded(std::string_view text);

    // The value of the first header line with that name (compared without case), trimmed.
    static std::optional<std::string> headerValue(std::string_view header, std::string_view lowerCaseName);
    // The values of every such line, in order.
    static std::vector<std::string> headerValues(std::string_view header, std::string_view lowerCaseName);
};

}  // namespace tessaray
