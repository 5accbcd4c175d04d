#pragma once

#include "LocalAPIReply.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaray {

// Who may use the local API. It drives the phone and shows its screen, so:
// - while remote access is off only loopback peers that name a loopback Host are served (a page
//   that rebinds its own name to 127.0.0.1 still sends its own name as Host);
// - with remote access on, a request from another machine, or one that names another Host, must
//   present the access token (Authorization: Bearer, or the "token" query parameter), or a ticket
//   had with it (LocalAPITickets);
// - a request that carries an Origin other than the server's own origins is refused, so no page on
//   another site can read the screen or drive the phone. Its own origins are its loopback names on
//   its port and, with remote access on, the machine's other addresses on its port (a page served
//   over the LAN).
struct LocalAPIAccess {
    struct Request {
        bool peerIsLoopback = false;
        std::optional<std::string> host;           // the Host header
        std::optional<std::string> origin;         // the Origin header
        std::optional<std::string> authorization;  // the Authorization header
        std::optional<std::string> queryToken;     // the "token" query parameter
        // With remote access on: the machine's non-loopback addresses (machineAddresses()).
        std::vector<std::string> ownAddresses;
        // The "ticket" query parameter, on a request that a ticket may open.
        std::optional<std::string> queryTicket;
    };

    enum class Verdict { allowed, loopbackOnly, tokenRequired, originNotAllowed };

    // `token` is called only when a token has to be compared, and `redeemTicket` (which spends the
    // ticket) only when the request presents a ticket and no token.
    static Verdict check(const Request& request, bool allowRemote, std::uint16_t port,
                         const std::function<std::string()>& token,
                         const std::function<bool(const std::string& ticket)>& redeemTicket = {});
    // The reply of a refusal; none for `allowed`.
    static std::optional<LocalAPIReply> refusal(Verdict verdict);

    // "127.0.0.1", "::1" (also as an IPv4-mapped IPv6 address for 127.0.0.1) exactly.
    static bool isLoopbackAddress(std::string_view address);
    // 127.0.0.1, localhost (any case) or [::1], each with or without ":port".
    static bool isLoopbackHost(std::string_view host);
    // The origin when it is http://127.0.0.1:PORT, http://localhost:PORT, http://[::1]:PORT, or
    // http://ADDRESS:PORT for one of `addresses` (IPv6 ones in brackets).
    static std::optional<std::string> ownOrigin(std::string_view origin, std::uint16_t port,
                                                const std::vector<std::string>& addresses = {});
    // The addresses of this machine's interfaces other than loopback, IPv4 and IPv6, as text.
    static std::vector<std::string> machineAddresses();

    // A request's access judged line by line as its header block arrives, so that a peer that
    // may not use the API is refused at the line that settles it, before the rest of its block is
    // read: a refusal once the lines so far are refused whatever the lines still to come say (an
    // Authorization line not yet come is taken to present the token, a ticket to be good, a Host
    // or Origin line not yet come to be absent), and at the block's empty line, before the block
    // is parsed as a whole. The whole block is judged by check() again at the dispatch, which
    // spends tickets.
    class Lines {
    public:
        Lines(bool peerIsLoopback, bool allowRemote, std::uint16_t port, std::function<std::string()> token);
        // The request line first, then each header line, without its CR LF, and the empty line
        // that ends the block.
        std::optional<Verdict> take(std::string_view line);

    private:
        const bool allowRemote_;
        const std::uint16_t port_;
        const std::function<std::string()> token_;
        Request request_;
        bool requestLineTaken_ = false;
        bool hostTaken_ = false;
        bool originTaken_ = false;
        bool authorizationTaken_ = false;
        bool blockEnded_ = false;
    };
};

}  // namespace tessaray
