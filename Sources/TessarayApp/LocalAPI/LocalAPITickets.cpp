/*
 * Keeps tickets with their expiry in one queue under a lock: issuing adds at the back, and
 * redeeming removes the match.
 */
#include "LocalAPITickets.h"

#include "LocalAPIRemoteAccess.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace tessaray {

std::string LocalAPITickets::issue(std::uint64_t now) {
    std::string ticket = LocalAPIRemoteAccess::randomHex(16);
    std::lock_guard guard(lock_);
    std::erase_if(unspent_, [now](const auto& entry) { return entry.second <= now; });
    if (unspent_.size() >= maxUnspent) unspent_.pop_front();
    unspent_.emplace_back(ticket, now + lifetimeNs);
    return ticket;
}

bool LocalAPITickets::redeem(std::string_view ticket, std::uint64_t now) {
    std::lock_guard guard(lock_);
    const auto found = std::find_if(unspent_.begin(), unspent_.end(), [&](const auto& entry) {
        // CRYPTO_memcmp reads the given length from both sides, so the sizes must match first.
        return entry.first.size() == ticket.size() && CRYPTO_memcmp(entry.first.data(), ticket.data(), ticket.size()) == 0;
    });
    if (found == unspent_.end()) return false;
    // Read before the erase invalidates the iterator; an expired ticket is removed too.
    const bool valid = found->second > now;
    unspent_.erase(found);
    return valid;
}

}  // namespace tessaray
