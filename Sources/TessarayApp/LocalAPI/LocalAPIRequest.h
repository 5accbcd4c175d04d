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

    std::string method;  // as sent: methods are case-sensitive
    std::string path;    // the target up to its first "?", not decoded
    Query query;
    // The request line's third piece ("HTTP/1.1"); empty when it has none.
    std::string version;
    // Whether the connection stays open after the reply: with HTTP/1.1 (or no version) unless a
    // Connection header names "close", with HTTP/1.0 only when one names "keep-alive".
    bool keepAlive = true;
    // The target's authority for a target in absolute form ("http://HOST/path"), which stands
    // for the Host header (RFC 9112 §3.2.2); none for any other target.
    std::optional<std::string> targetAuthority;
    // An HTTP/1.1 request with "Expect: 100-continue" (HTTP/1.0 ones ignore it): the client waits
    // for "100 Continue" before it sends the body.
    bool expectsContinue = false;

    // The announced body length: none when the header block has no Content-Length line,
    // `malformed` when a value is not a string of decimal digits (no sign, not empty), or when two
    // lines differ (a peer and a proxy could frame the body differently: "2" and "02" too).
    struct ContentLength {
        std::uint64_t length = 0;
        bool malformed = false;
        bool present = false;
    };
    // Lines whose name is "content-length" in any case count. A value past 2^63 saturates.
    static ContentLength contentLength(std::string_view header);

    // Whether the header block cannot be read as one request the way every other reader of it
    // would (RFC 9112): a request line without a method and a target (an empty block too); a NUL, or a CR or LF that does not end a line; a header line that is not a
    // field name (a token, with nothing between it and the colon) followed by a colon, which
    // takes in folded lines (a line that begins with a space or a tab) and "Content-Length :2";
    // a malformed Content-Length; two Host or two Origin lines.
    static bool isMalformed(std::string_view header);

    // The request line's method, target and version, and the Connection header; none when the
    // request line has fewer than two pieces.
    static std::optional<LocalAPIRequest> parse(std::string_view header);

    // Why a request line (without its CR LF) cannot be served, as a status and an error text:
    // 400 "bad request" unless it is a method (a token), a target and a version "HTTP/D.D",
    // separated by spaces (RFC 9112 §3); 505 for a major version other than 1; 501 for a method
    // other than GET, HEAD, POST and OPTIONS (methods are case-sensitive, so "get" is one). None
    // when it can be served. A later 1.x is served as 1.1.
    struct LineRefusal {
        int status = 400;
        const char* error = "bad request";
    };
    static std::optional<LineRefusal> requestLineRefusal(std::string_view line);

    // "?" characters before the path are skipped; the query text follows the next "?". A target in
    // absolute form gives its path ("/" when it has none) and its authority.
    static void splitTarget(std::string_view target, std::string& path, Query& query,
                            std::optional<std::string>* authority = nullptr);
    static Query parseQuery(std::string_view text);
    // %XX escapes decoded; none when an escape is malformed or the result is not UTF-8.
    static std::optional<std::string> percentDecoded(std::string_view text);

    // The value of the first header line with that name (compared without case), trimmed.
    static std::optional<std::string> headerValue(std::string_view header, std::string_view lowerCaseName);
    // The values of every such line, in order.
    static std::vector<std::string> headerValues(std::string_view header, std::string_view lowerCaseName);
};

}  // namespace tessaray
