#include "TessarayApp/Providers/AIProviderConnectionTester.h"

#include "TestSupport/FakeChatEndpoint.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeChatEndpoint;
using Reply = FakeChatEndpoint::Reply;
using Route = FakeChatEndpoint::Route;

class ConnectionTesterTest : public ::testing::Test {
protected:
    AIProviderProfile profile() {
        auto p = AIProviderProfile::makeDefault();
        p.baseURL = endpoint.baseURL();
        return p;
    }

    AIProviderConnectionTestResult test(std::optional<std::string> token = std::nullopt) {
        return spawn(queue, AIProviderConnectionTester::test(profile(), std::move(token))).get();
    }

    FakeChatEndpoint endpoint;
    SerialQueue queue{"test.tester"};
};

TEST_F(ConnectionTesterTest, SuccessListsTrimmedDistinctModels) {
    struct Case {
        Reply reply;
        std::vector<std::string> models;
        std::string message;  // before " in <n> ms"
    };
    const Case cases[] = {
        {Reply::json(json::parse(R"({"data":[{"id":"a"},{"id":" a "},{"id":""},{"id":"b","owned_by":"x"}]})")),
         {"a", "b"},
         "connected; 2 models available"},
        {Reply::json(json::parse(R"({"data":[{"id":"only"}]})")), {"only"}, "connected; 1 model available"},
        {Reply::json(json::parse(R"({"object":"list"})")), {}, "connected; no models were reported"},
        {Reply::text(200, "<html>ok</html>", "text/html"), {}, "connected; no models were reported"},
        {Reply::json(json::parse(R"({"data":[{"id":"a"},{"name":"no id"}]})")), {}, "connected; no models were reported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        endpoint.enqueue(Route::models, c.reply);
        const auto result = test();
        EXPECT_TRUE(result.succeeded);
        EXPECT_EQ(result.models, c.models);
        EXPECT_EQ(result.message, c.message + " in " + std::to_string(result.latencyMilliseconds) + " ms");
        EXPECT_EQ(result.statusCode, 200);
    }
    const auto sent = endpoint.requests().back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.path, "/v1/models");
    EXPECT_EQ(sent.header("accept"), "application/json");
    EXPECT_FALSE(sent.header("authorization"));
}

TEST_F(ConnectionTesterTest, ErrorAnswersGiveTheirStatusAndDetail) {
    const std::string long300(300, 'z');
    struct Case {
        Reply reply;
        long status;
        std::string message;
    };
    const Case cases[] = {
        {Reply::text(401, R"({"error":{"message":" bad key "}})", "application/json"), 401,
         "Authentication was rejected: bad key"},
        {Reply::text(403, ""), 403, "Authentication was rejected"},
        {Reply::text(500, R"({"error":"boom"})", "application/json"), 500, "Provider returned HTTP 500: boom"},
        {Reply::text(404, "<html><body>nope</body></html>", "text/html"), 404, "Provider returned HTTP 404"},
        {Reply::text(429, R"({"message":"slow down"})"), 429, "Provider returned HTTP 429: slow down"},
        {Reply::text(503, R"({"error":{"message":"  "},"message":"unused"})"), 503, "Provider returned HTTP 503"},
        {Reply::text(500, R"({"error":")" + long300 + R"("})"), 500, "Provider returned HTTP 500: " + long300.substr(0, 240)},
        {Reply::redirect("https://example.com/"), 302, "Provider returned HTTP 302"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        endpoint.enqueue(Route::models, c.reply);
        const auto result = test();
        EXPECT_FALSE(result.succeeded);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.statusCode, c.status);
        EXPECT_TRUE(result.models.empty());
    }
    EXPECT_EQ(endpoint.requestCount(), std::size(cases)) << "the redirect was not followed";
}

TEST_F(ConnectionTesterTest, AnEchoedTokenIsNeverShown) {
    const std::string token = "sk-Secret/42+Z";
    using Request = FakeChatEndpoint::Request;
    struct Case {
        FakeChatEndpoint::Responder reply;
        std::string message;  // before any " in <n> ms"
        std::vector<std::string> models;
    };
    const Case cases[] = {
        {[](const Request& r) {
             return Reply::json({{"error", {{"message", "Incorrect API key: " + r.header("authorization").value_or("")}}}},
                                401);
         },
         "Authentication was rejected: Incorrect API key: Bearer [redacted]",
         {}},
        // Cut at 240 characters after the token is gone, so that no beginning of it is left.
        {[](const Request& r) {
             return Reply::json({{"message", std::string(230, 'm') + r.header("authorization").value_or("")}}, 500);
         },
         "Provider returned HTTP 500: " + std::string(230, 'm') + "Bearer [r",
         {}},
        {[&](const Request&) { return Reply::json({{"data", {{{"id", token}}, {{"id", "m"}}}}}); },
         "connected; 2 models available",
         {"[redacted]", "m"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        endpoint.enqueue(Route::models, c.reply);
        const auto result = test(token);
        EXPECT_EQ(result.message.substr(0, c.message.size()), c.message);
        EXPECT_EQ(result.models, c.models);
        EXPECT_EQ(result.message.find("Secret"), std::string::npos);
    }
}

TEST_F(ConnectionTesterTest, ErrorDetailIsCutAtWholeCharacters) {
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "e\xCC\x81";
    const auto detail = AIProviderConnectionTester::errorMessage(json{{"message", accents}}.dump());
    ASSERT_TRUE(detail);
    EXPECT_EQ(*detail, accents.substr(0, 240 * 3));
    EXPECT_EQ(AIProviderConnectionTester::errorMessage("[1]"), std::nullopt);
    EXPECT_EQ(AIProviderConnectionTester::errorMessage(R"({"error":{"message":3},"message":"m"})"), "m");
}

TEST_F(ConnectionTesterTest, FailuresWithoutARequest) {
    auto remote = profile();
    remote.baseURL = "http://example.com/v1";
    auto result = spawn(queue, AIProviderConnectionTester::test(remote, "sk")).get();
    EXPECT_EQ(result, AIProviderConnectionTestResult::failed(
                          "Remote AI providers must use HTTPS. Plain HTTP is allowed only on loopback."));
    auto foreign = profile();
    foreign.adapterIdentifier = "anthropic.messages";
    result = spawn(queue, AIProviderConnectionTester::test(foreign, "sk")).get();
    EXPECT_EQ(result.message, "No built-in connection test exists for adapter \u201Canthropic.messages\u201D.");
    EXPECT_EQ(endpoint.requestCount(), 0u);
}

TEST_F(ConnectionTesterTest, TheTimeoutIsKeptWithinTwoAndFifteenSeconds) {
    for (const auto& [given, used] : {std::pair{120.0, 15s}, {1.0, 2s}, {0.2, 2s}, {7.0, 7s}}) {
        auto p = profile();
        p.requestTimeoutSeconds = given;
        EXPECT_EQ(AIProviderConnectionTester::modelListRequest(p.sanitized(), std::nullopt).idleTimeout,
                  std::chrono::duration_cast<Nanoseconds>(used));
    }
}

TEST_F(ConnectionTesterTest, TheTokenGoesOnlyWhenItIsSafe) {
    test("  sk-1 ");
    EXPECT_EQ(endpoint.requests().back().header("authorization"), "Bearer sk-1");
    test("sk\n1");
    EXPECT_FALSE(endpoint.requests().back().header("authorization"));
}

TEST_F(ConnectionTesterTest, TransportFailuresAndCancellation) {
    Reply closed;
    closed.closeWithoutReply = true;
    endpoint.enqueue(Route::models, closed);
    auto result = test();
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.message, "The network connection was lost.");
    EXPECT_EQ(result.statusCode, std::nullopt);

    endpoint.enqueue(Route::models, Reply::bytes(2 * 1024 * 1024 + 1, Reply::Framing::contentLength));
    EXPECT_EQ(test().message, "Provider response exceeds the 2048 KiB safety limit.");

    auto held = Reply::json(json::parse(R"({"data":[]})"));
    held.stall = Reply::Stall::beforeHeaders;
    endpoint.enqueue(Route::models, held);
    const auto index = endpoint.requestCount();
    auto running = spawn(queue, AIProviderConnectionTester::test(profile(), std::nullopt));
    ASSERT_TRUE(endpoint.waitForRequests(index + 1));
    running.cancel();
    EXPECT_EQ(running.get(), AIProviderConnectionTestResult::failed("Connection test cancelled."));
    EXPECT_TRUE(endpoint.waitForAbort(index));
}

}  // namespace
}  // namespace tessaray
