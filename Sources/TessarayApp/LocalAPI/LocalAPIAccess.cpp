/*
 * Decides whether a request may use the local API, from where its peer is, the Host and Origin it
 * names, and the token or ticket it presents. check() holds the rules and gives a verdict, which
 * refusal() turns into an error reply. Lines gathers a header block into a Request one line at a
 * time and runs the same check() on it as it grows, with favourable values for what may still
 * come. Secrets are compared in constant time, hosts and addresses as plain text without any name
 * lookup.
 */
#include "LocalAPIAccess.h"

#include "LocalAPIRequest.h"
#include "Support/TextTrim.h"

#include <algorithm>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include <string>

namespace tessaray {
namespace {

// An empty expected token matches nothing, so an unset token admits no one, not even a caller that
// sends an empty one. CRYPTO_memcmp reads expected.size() bytes from both sides, so the sizes have
// to be compared before it.
bool sameSecret(std::string_view given, const std::string& expected) {
    return !expected.empty() && given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// An Authorization header that does not match is not final: the query token is still tried. A
// missing token function counts as an empty token, which sameSecret() refuses.
bool presentsToken(const LocalAPIAccess::Request& request, const std::function<std::string()>& token) {
    const std::string expected = token ? token() : std::string();
    if (request.authorization) {
        const std::string_view value = *request.authorization;
        constexpr std::string_view scheme = "bearer ";
        // The size test rejects a bare scheme with nothing after it. The scheme matches in any
        // case, the token exactly: "BEARER  abc" is compared as "abc" once trimmed.
        if (value.size() > scheme.size() && asciiLowercased(value.substr(0, scheme.size())) == scheme &&
            sameSecret(trimASCIIWhitespace(value.substr(scheme.size())), expected))
            return true;
    }
    return request.queryToken && sameSecret(*request.queryToken, expected);
}

}  // namespace

LocalAPIAccess::Verdict LocalAPIAccess::check(const Request& request, bool allowRemote, std::uint16_t port,
                                              const std::function<std::string()>& token,
                                              const std::function<bool(const std::string& ticket)>& redeemTicket) {
    // Browsers always send Host; a tool that sends none names nothing else either.
    const bool localName = !request.host || isLoopbackHost(*request.host);
    // With remote access off, a token or ticket changes nothing. With it on, the && chain stops at
    // its first false part, so a loopback peer with a local name needs neither, and a ticket is
    // not spent when the token already matched.
    if (!allowRemote) {
        if (!request.peerIsLoopback || !localName) return Verdict::loopbackOnly;
    } else if ((!request.peerIsLoopback || !localName) && !presentsToken(request, token) &&
               !(request.queryTicket && redeemTicket && redeemTicket(*request.queryTicket))) {
        return Verdict::tokenRequired;
    }
    // Tested in both modes and after access is settled, so a good token does not excuse a foreign
    // Origin. A request without an Origin passes.
    if (request.origin && !ownOrigin(*request.origin, port, request.ownAddresses)) return Verdict::originNotAllowed;
    return Verdict::allowed;
}

std::optional<LocalAPIReply> LocalAPIAccess::refusal(Verdict verdict) {
    switch (verdict) {
        case Verdict::allowed: return std::nullopt;
        case Verdict::loopbackOnly: return LocalAPIReply{403, {{"ok", false}, {"error", "loopback only"}}};
        case Verdict::tokenRequired: return LocalAPIReply{401, {{"ok", false}, {"error", "token required"}}};
        case Verdict::originNotAllowed: return LocalAPIReply{403, {{"ok", false}, {"error", "origin not allowed"}}};
    }
    return std::nullopt;
}

bool LocalAPIAccess::isLoopbackAddress(std::string_view address) {
    return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1";
}

bool LocalAPIAccess::isLoopbackHost(std::string_view host) {
    std::string_view name = host;
    // Splits the host into its name, brackets kept, and the rest from the colon on: "[::1]:8080"
    // gives "[::1]" and ":8080". A bare "::1" is cut at its first colon and refused.
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        host.remove_prefix(close + 1);
    } else {
        const std::size_t colon = host.find(':');
        name = host.substr(0, colon);
        host.remove_prefix(colon == std::string_view::npos ? host.size() : colon);
    }
    if (!host.empty()) {
        // The rest must be a colon and one to five digits, hence at most 6 characters;
        // "localhost:" and "localhost:80a" both fail.
        if (host.front() != ':' || host.size() == 1 || host.size() > 6 ||
            host.find_first_not_of("0123456789", 1) != std::string_view::npos)
            return false;
    }
    const std::string lower = asciiLowercased(name);
    return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

std::optional<std::string> LocalAPIAccess::ownOrigin(std::string_view origin, std::uint16_t port,
                                                     const std::vector<std::string>& addresses) {
    const std::string suffix = ":" + std::to_string(port);
    for (const char* host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        if (origin == std::string(host) + suffix) return std::string(origin);
    }
    for (const auto& address : addresses) {
        // A colon marks an IPv6 address, which a URL writes in brackets: ::2 on port 8080 is
        // compared as [::2]:8080 after the scheme.
        const bool v6 = address.find(':') != std::string::npos;
        if (origin == (v6 ? "http://[" + address + "]" : "http://" + address) + suffix) return std::string(origin);
    }
    return std::nullopt;
}

std::vector<std::string> LocalAPIAccess::machineAddresses() {
    ifaddrs* list = nullptr;
    // On failure the list is empty, which leaves ownOrigin() with the loopback names alone.
    if (::getifaddrs(&list) != 0) return {};
    std::vector<std::string> addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs may list an interface that has no address.
        if (!entry->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (ntohl(address->sin_addr.s_addr) >> 24 == 127) continue;
            ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (IN6_IS_ADDR_LOOPBACK(&address->sin6_addr)) continue;
            ::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

LocalAPIAccess::Lines::Lines(bool peerIsLoopback, bool allowRemote, std::uint16_t port,
                             std::function<std::string()> token)
    : allowRemote_(allowRemote), port_(port), token_(std::move(token)) {
    request_.peerIsLoopback = peerIsLoopback;
}

// Stores what the line says in request_, then judges a favourable copy. A returned verdict is a
// refusal; none means not refused so far, which is not yet an admission.
std::optional<LocalAPIAccess::Verdict> LocalAPIAccess::Lines::take(std::string_view line) {
    if (!requestLineTaken_) {
        requestLineTaken_ = true;
        const std::size_t begin = line.find(' ');
        const std::string_view method = line.substr(0, begin);
        std::string_view target = begin == std::string_view::npos ? std::string_view{} : line.substr(begin);
        // For "GET /a?token=x HTTP/1.1" the target starts as " /a?token=x HTTP/1.1" and ends as
        // "/a?token=x". An empty or blank target makes the find give npos, which min() cuts to the
        // size so that remove_prefix stays in range.
        target.remove_prefix(std::min(target.find_first_not_of(' '), target.size()));
        target = target.substr(0, target.find(' '));
        std::string path;
        LocalAPIRequest::Query query;
        std::optional<std::string> authority;
        LocalAPIRequest::splitTarget(target, path, query, &authority);
        // A host named in the target itself wins: with hostTaken_ set, a later Host line is
        // ignored.
        if (authority) {
            request_.host = std::move(authority);
            hostTaken_ = true;
        }
        if (const auto token = query.find("token"); token != query.end()) request_.queryToken = token->second;
        if (const auto ticket = query.find("ticket"); ticket != query.end() && (method == "GET" || method == "HEAD"))
            request_.queryTicket = ticket->second;
    } else if (line.empty()) {
        // The block is whole: no Authorization line is still to come.
        blockEnded_ = true;
    } else {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = trimASCIIWhitespace(line.substr(0, colon));
        const auto is = [name](std::string_view lowerCase) {
            return name.size() == lowerCase.size() &&
                   std::equal(name.begin(), name.end(), lowerCase.begin(),
                              [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
        };
        // The pointer both names the header and is its flag. Other headers give nullptr and return
        // without a new judgement, since they change nothing in request_.
        bool* taken = is("host") ? &hostTaken_ : is("origin") ? &originTaken_
                                 : is("authorization") ? &authorizationTaken_ : nullptr;
        // Only the first of each counts, as in the whole block.
        if (!taken || *taken) return std::nullopt;
        *taken = true;
        std::string value(trimASCIIWhitespace(line.substr(colon + 1)));
        if (taken == &hostTaken_) request_.host = std::move(value);
        if (taken == &originTaken_) {
            request_.origin = std::move(value);
            // The addresses matter only for comparing an Origin, so the interfaces are read when
            // one arrives.
            if (allowRemote_) request_.ownAddresses = machineAddresses();
        }
        if (taken == &authorizationTaken_) request_.authorization = std::move(value);
    }
    Request favourable = request_;
    static constexpr std::string_view stand = "a token not yet come";
    const bool standIn = !authorizationTaken_ && !blockEnded_;
    if (standIn) favourable.authorization = "Bearer " + std::string(stand);
    const auto token = [this, standIn]() -> std::string { return standIn ? std::string(stand) : token_(); };
    try {
        // The lambda accepts a ticket without redeeming it, so repeated judging spends none.
        const Verdict verdict = check(favourable, allowRemote_, port_, token, [](const std::string&) { return true; });
        if (verdict != Verdict::allowed) return verdict;
    } catch (const std::exception&) {
        // No token to compare with: the whole block is answered for it.
    }
    return std::nullopt;
}

}  // namespace tessaray
