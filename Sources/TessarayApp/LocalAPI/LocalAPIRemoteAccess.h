#pragma once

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
// The stored token, or a new one (32 random bytes as 64 lower-case hexadecimal digits) stored
// first. Never logged.
std::string accessToken(UserDefaults& defaults);

}  // namespace LocalAPIRemoteAccess
}  // namespace tessaray
