#include "LocalAPIRemoteAccess.h"

#include "Platform/Defaults/UserDefaults.h"

#include <openssl/rand.h>

#include <array>
#include <mutex>
#include <stdexcept>

namespace tessaray::LocalAPIRemoteAccess {

bool allowRemote(const UserDefaults& defaults) { return defaults.boolean(allowRemoteKey).value_or(false); }

std::string accessToken(UserDefaults& defaults) {
    // Two first uses at once must not store two different tokens.
    static std::mutex creation;
    std::lock_guard lock(creation);
    if (auto stored = defaults.string(tokenKey); stored && stored->size() == 64) return *stored;
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no random bytes for the access token");
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += hex[byte >> 4];
        token += hex[byte & 0xF];
    }
    defaults.setString(tokenKey, token);
    return token;
}

}  // namespace tessaray::LocalAPIRemoteAccess
