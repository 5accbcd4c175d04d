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
// The reply to a request that cannot be a handshake (no key): 400 "missing sec-websocket-key".
LocalAPIReply refusal();
// JPEG when "codec=jpeg" appears anywhere in the header block as received; H.264 otherwise.
Codec codec(std::string_view header);

}  // namespace LocalAPIWebSocketHandshake
}  // namespace tessaray
