#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tessaray {

// Short-lived, single-use tickets that stand in for the access token in an address the browser
// opens itself (a WebSocket's, a snapshot's): a page cannot give those a header, and the browser
// keeps such an address in its console and history. A ticket is had with the token in the
// Authorization header. Any thread.
class LocalAPITickets {
public:
    static constexpr std::uint64_t lifetimeNs = 30'000'000'000;
    // Past this many unspent tickets the oldest is dropped.
    static constexpr std::size_t maxUnspent = 64;

    // A new ticket, 32 lower-case hexadecimal digits, good until `now` (monotonic ns) plus the
    // lifetime.
    std::string issue(std::uint64_t now);
    // True, once, for a ticket issued and not yet expired at `now`.
    bool redeem(std::string_view ticket, std::uint64_t now);

private:
    std::mutex lock_;
    // Unspent tickets in the order they were issued, with their expiry.
    std::deque<std::pair<std::string, std::uint64_t>> unspent_;
};

}  // namespace tessaray
