/*
 * The first tests put requests to LocalAPIAccess::check and compare its verdict, which depends on
 * the peer, the Host and Origin headers, the token or ticket, and whether remote access is on.
 * Token and ticket are handed in as callbacks, so the tests can also tell whether they were used
 * at all. Tickets are then tested alone for single use, expiry and their bound, with the time
 * passed in as a number. The last part covers what is stored: the remote access switch and the
 * token, which must survive a reload from its file.
 */
#include "TessarayApp/LocalAPI/LocalAPIAccess.h"
#include "TessarayApp/LocalAPI/LocalAPITickets.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {

using Verdict = LocalAPIAccess::Verdict;
// Has the 64 characters of a generated token.
const std::string token(64, 'a');

TEST(LocalAPIAccess, VerdictTable) {
    struct Case {
        const char* name;
        bool allowRemote;
        // The braces fill, in order, whether the peer is loopback, the Host, the Origin, the
        // Authorization header and the query token; {} leaves a value absent.
        LocalAPIAccess::Request request;
        Verdict verdict;
    };
    // With remote access off, peer and Host must both be loopback and the token does not help.
    // With it on, a foreign peer or a foreign Host needs the token. A foreign Origin is refused in
    // either mode, even with the right token. The word Bearer counts in any case.
    const Case cases[] = {
        {"loopback, no Host", false, {true, {}, {}, {}, {}}, Verdict::allowed},
        {"loopback Host with port", false, {true, "127.0.0.1:8090", {}, {}, {}}, Verdict::allowed},
        {"localhost in capitals", false, {true, "LocalHost", {}, {}, {}}, Verdict::allowed},
        {"IPv6 loopback Host", false, {true, "[::1]:8090", {}, {}, {}}, Verdict::allowed},
        {"remote peer", false, {false, "127.0.0.1:8090", {}, {}, {}}, Verdict::loopbackOnly},
        {"remote peer with the token, remote off", false, {false, {}, {}, "Bearer " + token, {}}, Verdict::loopbackOnly},
        {"rebinding Host", false, {true, "evil.example:8090", {}, {}, {}}, Verdict::loopbackOnly},
        {"Host that only starts like loopback", false, {true, "127.0.0.1.evil.example", {}, {}, {}}, Verdict::loopbackOnly},
        {"own origin", false, {true, "localhost:8090", "http://localhost:8090", {}, {}}, Verdict::allowed},
        {"own origin on another port", false, {true, {}, "http://localhost:9999", {}, {}}, Verdict::originNotAllowed},
        {"cross-site origin", false, {true, {}, "https://evil.example", {}, {}}, Verdict::originNotAllowed},
        {"opaque origin", false, {true, {}, "null", {}, {}}, Verdict::originNotAllowed},
        {"remote on, loopback", true, {true, "127.0.0.1:8090", {}, {}, {}}, Verdict::allowed},
        {"remote on, peer without token", true, {false, "192.168.1.9:8090", {}, {}, {}}, Verdict::tokenRequired},
        {"remote on, wrong token", true, {false, {}, {}, "Bearer " + std::string(64, 'b'), {}}, Verdict::tokenRequired},
        {"remote on, bearer token", true, {false, {}, {}, "bearer " + token, {}}, Verdict::allowed},
        {"remote on, query token", true, {false, {}, {}, {}, token}, Verdict::allowed},
        {"remote on, rebinding Host without token", true, {true, "evil.example", {}, {}, {}}, Verdict::tokenRequired},
        {"remote on, token but cross-site origin", true, {false, {}, "https://evil.example", {}, token},
         Verdict::originNotAllowed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The port is the server's own: an Origin on localhost passes with 8090 and is refused
        // with 9999.
        EXPECT_EQ(LocalAPIAccess::check(c.request, c.allowRemote, 8090, [] { return token; }), c.verdict);
    }
}

// Remote access is on here, so it is the loopback peer and Host that make the token needless; the
// callback must not even be called.
TEST(LocalAPIAccess, NoTokenIsAskedOfLoopbackPeers) {
    bool asked = false;
    const auto verdict = LocalAPIAccess::check({true, "localhost", {}, {}, {}}, true, 8090, [&] {
        asked = true;
        return token;
    });
    EXPECT_EQ(verdict, Verdict::allowed);
    EXPECT_FALSE(asked);
}

// A ticket stands in for the token where one is needed, and is spent only then.
TEST(LocalAPIAccess, ATicketIsRedeemedOnlyWhereTheTokenIsNeeded) {
    struct Case {
        const char* name;
        bool allowRemote;
        LocalAPIAccess::Request request;
        bool valid;
        Verdict verdict;
        // Whether the ticket callback was called, which is apart from whether it accepted the
        // ticket.
        bool redeemed;
    };
    const auto ticketed = [](bool loopback, std::optional<std::string> authorization) {
        LocalAPIAccess::Request request{loopback, "192.168.1.9:8090", {}, std::move(authorization), {}};
        // Set by name because the braces above fill only the first five fields.
        request.queryTicket = "t1";
        return request;
    };
    // A request that has the token as well leaves its ticket unspent, and so does one refused
    // because remote access is off. A spent ticket is still tried, and its refusal leads to the
    // same verdict as having none.
    const Case cases[] = {
        {"remote peer with a good ticket", true, ticketed(false, {}), true, Verdict::allowed, true},
        {"remote peer with a spent ticket", true, ticketed(false, {}), false, Verdict::tokenRequired, true},
        {"remote peer with the token too", true, ticketed(false, "Bearer " + token), true, Verdict::allowed, false},
        {"remote access off", false, ticketed(false, {}), true, Verdict::loopbackOnly, false},
        {"no ticket", true, {false, "192.168.1.9:8090", {}, {}, {}}, true, Verdict::tokenRequired, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool redeemed = false;
        const auto verdict = LocalAPIAccess::check(c.request, c.allowRemote, 8090, [] { return token; },
                                                   [&](const std::string& ticket) {
                                                       redeemed = true;
                                                       // Comparing the text also proves that the request's
                                                       // ticket reaches the callback unchanged.
                                                       return c.valid && ticket == "t1";
                                                   });
        EXPECT_EQ(verdict, c.verdict);
        EXPECT_EQ(redeemed, c.redeemed);
    }
}

TEST(LocalAPITickets, ATicketOpensOnceWithinItsLifetime) {
    LocalAPITickets tickets;
    const std::uint64_t now = 5'000'000'000;
    const std::string first = tickets.issue(now);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string second = tickets.issue(now);
    EXPECT_NE(first, second);
    // A ticket short of one character is refused and does not use up the real one, which the next
    // line still redeems.
    EXPECT_FALSE(tickets.redeem(first.substr(1), now));
    // One nanosecond before the end still counts; at exactly lifetimeNs, as tried with the second
    // ticket, it is over.
    EXPECT_TRUE(tickets.redeem(first, now + LocalAPITickets::lifetimeNs - 1));
    // Tried at the time of issue, so expiry cannot be the reason for the refusal.
    EXPECT_FALSE(tickets.redeem(first, now)) << "spent";
    EXPECT_FALSE(tickets.redeem(second, now + LocalAPITickets::lifetimeNs)) << "expired";
    // Unspent tickets are bounded: the oldest gives way.
    const std::string oldest = tickets.issue(now);
    // With the oldest this makes one ticket more than maxUnspent, so the oldest has to go although
    // its time has not run out.
    for (std::size_t i = 0; i < LocalAPITickets::maxUnspent; ++i) tickets.issue(now);
    EXPECT_FALSE(tickets.redeem(oldest, now));
    // A full store still takes a new ticket, which works at once.
    EXPECT_TRUE(tickets.redeem(tickets.issue(now), now));
}

TEST(LocalAPIAccess, RefusalReplies) {
    EXPECT_EQ(LocalAPIAccess::refusal(Verdict::loopbackOnly)->json, nlohmann::json({{"ok", false}, {"error", "loopback only"}}));
    EXPECT_EQ(LocalAPIAccess::refusal(Verdict::loopbackOnly)->status, 403);
    EXPECT_EQ(LocalAPIAccess::refusal(Verdict::tokenRequired)->status, 401);
    EXPECT_EQ(LocalAPIAccess::refusal(Verdict::tokenRequired)->json,
              nlohmann::json({{"ok", false}, {"error", "token required"}}));
    EXPECT_EQ(LocalAPIAccess::refusal(Verdict::originNotAllowed)->json,
              nlohmann::json({{"ok", false}, {"error", "origin not allowed"}}));
    // An allowed request has no refusal, so callers must test the result before they use it.
    EXPECT_FALSE(LocalAPIAccess::refusal(Verdict::allowed));
}

}  // namespace
}  // namespace tessaray

#include "Platform/Defaults/UserDefaults.h"
#include "TessarayApp/LocalAPI/LocalAPIRemoteAccess.h"
#include "TestSupport/TempDir.h"

#include <sys/stat.h>

namespace tessaray {
namespace {

TEST(LocalAPIRemoteAccess, OffByDefaultAndOnlyAsABoolean) {
    auto defaults = UserDefaults::inMemory();
    EXPECT_FALSE(LocalAPIRemoteAccess::allowRemote(*defaults));
    // A string is not converted: the text "true" leaves remote access off.
    defaults->setString(LocalAPIRemoteAccess::allowRemoteKey, "true");
    EXPECT_FALSE(LocalAPIRemoteAccess::allowRemote(*defaults));
    defaults->setBoolean(LocalAPIRemoteAccess::allowRemoteKey, true);
    EXPECT_TRUE(LocalAPIRemoteAccess::allowRemote(*defaults));
}

TEST(LocalAPIRemoteAccess, TokenIsMadeOnceAndKeptInAPrivateFile) {
    testing::TempDir folder;
    const auto file = folder.path() / "UserDefaults.json";
    std::string first;
    {
        // The scope ends this instance before the file is loaded again, so the second one can know
        // the token only from the file.
        auto defaults = UserDefaults::persistent(file);
        first = LocalAPIRemoteAccess::accessToken(*defaults);
        EXPECT_EQ(first.size(), 64u);
        EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(LocalAPIRemoteAccess::accessToken(*defaults), first);
    }
    auto reloaded = UserDefaults::persistent(file);
    EXPECT_EQ(LocalAPIRemoteAccess::accessToken(*reloaded), first);
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Masked to the permission bits, this is read and write for the owner and nothing for group or
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Another store makes a token of its own, so the value is not a constant.
    EXPECT_NE(LocalAPIRemoteAccess::accessToken(*UserDefaults::inMemory()), first);
}

}  // namespace
}  // namespace tessaray
