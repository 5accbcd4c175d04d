// The studio page in the browser: it loads cleanly and keeps to its own origin, and pages of
// other origins or names cannot use the API.
#include "StudioBrowserFixture.h"

#include <set>

namespace tessaray::testing {
namespace {

using nlohmann::json;

TEST_F(StudioBrowserTest, ThePageLoadsWithoutErrorsAndAsksNothingOfAnotherOrigin) {
    const json seen = runScenario("load");
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["status"], 200);
    EXPECT_EQ(seen["title"], "Tessaray — Mobile Dez Evorir Ezizez");
    EXPECT_EQ(seen["heading"], "📱 Tessaray Web Studio");
    EXPECT_EQ(seen["httpPort"], std::to_string(port));
    EXPECT_EQ(seen["dockButtons"], (json{"home", "lock", "apps", "volume-down", "volume-up"}));
    EXPECT_EQ(seen["pageErrors"], json::array());
    EXPECT_EQ(seen["offOrigin"], json::array());
    ASSERT_FALSE(seen["webSockets"].empty());
    for (const auto& socket : seen["webSockets"])
        EXPECT_TRUE(socket.get<std::string>().starts_with("ws://127.0.0.1:" + std::to_string(port) + "/v1/ws?codec="))
            << socket;
    EXPECT_EQ(seen["consoleErrors"], json::array());
}

// Opened with the access token in its address: the token leaves the address bar and goes only as a
// bearer header; the stream's address, which the browser logs when it fails, carries a ticket.
TEST_F(StudioBrowserTest, TheTokenLeavesTheAddressAndStaysOutOfTheStreamsAddress) {
    const std::string token(64, 'e');
    const json seen = runScenario("tokenAddress", {{"token", token}});
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["address"], studioURL() + "?codec=jpeg");
    ASSERT_FALSE(seen["webSockets"].empty());
    for (const auto& socket : seen["webSockets"]) {
        const std::string url = socket;
        EXPECT_EQ(url.find(token), std::string::npos) << url;
        EXPECT_NE(url.find("&ticket="), std::string::npos) << url;
    }
    bool ticketed = false;
    for (const auto& request : seen["requests"]) {
        const std::string url = request["url"];
        if (url == studioURL() + "?codec=jpeg&token=" + token) continue;
        EXPECT_EQ(url.find(token), std::string::npos) << url;
        if (url == origin() + "/v1/ticket") {
            ticketed = true;
            EXPECT_EQ(request["authorization"], "Bearer " + token);
        }
    }
    EXPECT_TRUE(ticketed) << seen["requests"];
    for (const auto& message : seen["messages"]) EXPECT_EQ(message.get<std::string>().find(token), std::string::npos) << message;
    EXPECT_EQ(seen["pageErrors"], json::array());
}

// Without an application behind it the API refuses the run, and the page says so.
TEST_F(StudioBrowserTest, TheRunButtonShowsTheReply) {
    const json seen = runScenario("agentRun");
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["reply"], R"(503 {"error":"app unavailable","ok":false})");
    EXPECT_EQ(seen["visible"], true);
    EXPECT_EQ(seen["goal"], "");
    EXPECT_EQ(seen["pageErrors"], json::array());
}

// The dock's buttons are emoji: each draws a glyph of its own, in colour, not the empty box a
// machine without an emoji font draws for every one of them.
TEST_F(StudioBrowserTest, TheDocksEmojiAreDrawnNotMissingGlyphBoxes) {
    const json seen = runScenario("dockGlyphs");
    ASSERT_TRUE(seen.is_object());
    const json& glyphs = seen["glyphs"];
    ASSERT_EQ(glyphs.size(), 6u) << glyphs;
    std::set<std::int64_t> signatures;
    int colourful = 0;
    for (const auto& glyph : glyphs) {
        // Something is drawn on the button's fill, and the picture is each button's own.
        EXPECT_GT(glyph["ink"].get<int>(), glyph["size"].get<int>() / 50) << glyph;
        signatures.insert(glyph["signature"].get<std::int64_t>());
        if (glyph["coloured"].get<int>() > glyph["size"].get<int>() / 100) ++colourful;
    }
    EXPECT_EQ(signatures.size(), glyphs.size()) << glyphs;
    // The house, the lock and the camera are coloured in every colour emoji font.
    EXPECT_GE(colourful, 3) << glyphs;
    EXPECT_EQ(seen["pageErrors"], json::array());
}

TEST_F(StudioBrowserTest, ASecondLoopbackOriginCannotReadTheScreenOrAct) {
    const json seen = runScenario("crossOrigin");
    ASSERT_TRUE(seen.is_object());
    for (const char* probe : {"status", "screen", "tap"}) EXPECT_EQ(seen[probe]["read"], false) << probe << ": " << seen[probe];
    // An opaque request gets no answer to read, and the phone was not touched.
    EXPECT_EQ(seen["tapNoCors"]["status"], 0);
    EXPECT_EQ(api->phone->snapshot(), std::vector<std::string>{});
}

TEST_F(StudioBrowserTest, ARebindingHostNameGetsNeitherThePageNorThePhone) {
    const json seen = runScenario("rebinding");
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["status"], 403);
    EXPECT_EQ(seen["body"], R"({"error":"loopback only","ok":false})");
    EXPECT_EQ(seen["tap"]["status"], 403);
    EXPECT_EQ(api->phone->snapshot(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessaray::testing
