#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tessaray {

class UserDefaults;

// The user's remote-access setting and the access token that remote peers present. Both live in
// the user-defaults store, whose file only the user can read.
namespace LocalAPIRemoteAccess {

inline constexpr const char* allowRemoteKey = "tessaray.localAPI.allowRemote";
inline constexpr const char* tokenKey = "tessaray.localAPI.accessToken";

// Off unless the key holds the boolean true.
bool allowRemote(const UserDefaults& defaults);
// The stored token, or a new one (randomHex(32)) stored first. Never logged. Throws
// std::runtime_error with the text for the user when no token can be made or stored (the
// settings file is full).
std::string accessToken(UserDefaults& defaults);
// `byteCount` random bytes as lower-case hexadecimal digits, for secrets; throws when the system
// has no random bytes to give.
std::string randomHex(std::size_t byteCount);

}  // namespace LocalAPIRemoteAccess
}  // namespace tessaray
