#pragma once

#include "LocalAPIReply.h"

#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// The opening handshake of a viewer: RFC 6455's accept value and the 101 reply, and the codec the
// request asks for.
namespace LocalAPIWebSocketHandshake {

enum class Codec { h264, jpeg };

// The value of the first Sec-WebSocket-Key line (name in any case, spaces and tabs around name and
// value); none without one, or when it is empty.
std::optional<std::string> key(std::string_view header);
// Base64 of the SHA-1 of the key, trimmed, followed by the protocol's GUID.
std::string acceptValue(std::string_view key);
// "HTTP/1.1 101 Switching Protocols", Upgrade, Connection and Sec-WebSocket-Accept, then the empty
// line; nothing else.
std::string switchingProtocolsReply(std::string_view key);
// Why a request is not a handshake this server takes (RFC 6455 §4.2.1), with the header lines
// its reply adds; none for one it takes. 400 for a method other than GET or a version before
// HTTP/1.1 ("websocket handshake must be a GET over HTTP/1.1"), for an Upgrade line without
// "websocket" or a Connection line without "Upgrade" ("missing upgrade: websocket"), for no key
// ("missing sec-websocket-key") and for a key that is not 16 bytes in Base64 ("invalid
// sec-websocket-key"); then 426 with "Sec-WebSocket-Version: 13" for a Sec-WebSocket-Version
// other than 13, or none ("unsupported websocket version").
struct Refusal {
    LocalAPIReply reply;
    std::string headerLines;
};
std::optional<Refusal> refusal(std::string_view header);
// JPEG when "codec=jpeg" appears anywhere in the header block as received; H.264 otherwise.
Codec codec(std::string_view header);

}  // namespace LocalAPIWebSocketHandshake
}  // namespace tessaray
