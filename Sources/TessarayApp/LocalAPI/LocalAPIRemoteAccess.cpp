#include "LocalAPIRemoteAccess.h"

#include "Platform/Defaults/UserDefaults.h"

#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace tessaray::LocalAPIRemoteAccess {

bool allowRemote(const UserDefaults& defaults) { return defaults.boolean(allowRemoteKey).value_or(false); }

std::string accessToken(UserDefaults& defaults) {
    // Two first uses at once must not store two different tokens.
    static std::mutex creation;
    std::lock_guard lock(creation);
    if (auto stored = defaults.string(tokenKey); stored && stored->size() == 64) return *stored;
    std::string token = randomHex(32);
    try {
        defaults.setString(tokenKey, token);
    } catch (const UserDefaultsError& error) {
        // A token that is not kept would change with every start: none is handed out.
        throw std::runtime_error(error.description());
    }
    return token;
}

std::string randomHex(std::size_t byteCount) {
    std::vector<unsigned char> bytes(byteCount);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes for a secret");
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += hex[byte >> 4];
        text += hex[byte & 0xF];
    }
    return text;
}

}  // namespace tessaray::LocalAPIRemoteAccess
