/*
 * Judges a viewer's upgrade request and builds the text that answers it. refusal() makes its
 * checks in a fixed order, so a request with several faults is answered for the first one found.
 * When it returns none, key() has a well-formed value for the same header block, which
 * switchingProtocolsReply() turns into the 101 by way of acceptValue(). All of it works on the
 * header text as received and keeps nothing between calls.
 */
#include "LocalAPIWebSocketHandshake.h"

#include "LocalAPIBase64.h"
#include "LocalAPIRequest.h"
#include "Support/TextTrim.h"

#include <openssl/sha.h>

namespace tessaray::LocalAPIWebSocketHandshake {
namespace {

// Fixed by RFC 6455: the client appends the same text to its key, so one changed character makes
// it reject the 101.
constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string_view trimSpacesAndTabs(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    const std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

std::optional<std::string> key(std::string_view header) {
    while (!header.empty()) {
        const std::size_t lineEnd = header.find("\r\n");
        const std::string_view line = header.substr(0, lineEnd);
        // A last line without CRLF is still read: substr takes the whole rest when lineEnd is
        // npos, and the rest is then dropped, which ends the loop.
        header.remove_prefix(lineEnd == std::string_view::npos ? header.size() : lineEnd + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == line.size()) continue;
        if (asciiLowercased(trimSpacesAndTabs(line.substr(0, colon))) != "sec-websocket-key") continue;
        const std::string_view value = trimSpacesAndTabs(line.substr(colon + 1));
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

std::string acceptValue(std::string_view key) {
    const std::string text = std::string(trimWhitespaceAndNewlines(key)) + std::string(guid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The 20 digest bytes are encoded raw, not as hex digits, and give 28 characters.
    return base64Encoded(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string switchingProtocolsReply(std::string_view key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           acceptValue(key) + "\r\n\r\n";
}

namespace {

// Whether a comma-separated header value names `token` (in any case).
bool namesToken(const std::optional<std::string>& value, std::string_view token) {
    if (!value) return false;
    std::string_view rest = *value;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        // Elements are compared whole: "keep-alive, Upgrade" matches "upgrade" at its second
        // element, while "upgraded" does not. Only the header's side is lowercased, so `token`
        // must be given in lowercase.
        if (asciiLowercased(trimSpacesAndTabs(rest.substr(0, comma))) == token) return true;
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    return false;
}

// 16 bytes in Base64: 22 characters of its alphabet and "==".
bool isKeyOf16Bytes(std::string_view key) {
    // Fifteen bytes fill 20 characters and the sixteenth takes two more, which "==" completes to
    // 24. The size is tested first, so the 22 characters read below are there.
    if (key.size() != 24 || !key.ends_with("==")) return false;
    for (const char c : key.substr(0, 22)) {
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!alphabet) return false;
    }
    return true;
}

Refusal badRequest(const char* error) { return {{400, {{"ok", false}, {"error", error}}}, {}}; }

}  // namespace

std::optional<Refusal> refusal(std::string_view header) {
    const auto request = LocalAPIRequest::parse(header);
    const std::string version = request ? request->version : std::string();
    // The order matters: `request` is dereferenced only once it is known to have parsed.
    // "HTTP/1.0" needs its own test because it passes the prefix test.
    if (!request || request->method != "GET" || !version.starts_with("HTTP/1.") || version == "HTTP/1.0")
        return badRequest("websocket handshake must be a GET over HTTP/1.1");
    if (!namesToken(LocalAPIRequest::headerValue(header, "upgrade"), "websocket") ||
        !namesToken(LocalAPIRequest::headerValue(header, "connection"), "upgrade"))
        return badRequest("missing upgrade: websocket");
    const auto given = key(header);
    if (!given) return badRequest("missing sec-websocket-key");
    if (!isKeyOf16Bytes(*given)) return badRequest("invalid sec-websocket-key");
    // An absent header compares unequal to "13", so it gets the 426 as well.
    if (LocalAPIRequest::headerValue(header, "sec-websocket-version") != "13")
        return Refusal{{426, {{"ok", false}, {"error", "unsupported websocket version"}}}, "Sec-WebSocket-Version: 13\r\n"};
    return std::nullopt;
}

Codec codec(std::string_view header) {
    // The match is case-sensitive: "codec=JPEG" gives H.264.
    return header.find("codec=jpeg") != std::string_view::npos ? Codec::jpeg : Codec::h264;
}

}  // namespace tessaray::LocalAPIWebSocketHandshake
