#include "Platform/Http/HttpClient.h"

#include "Support/Environment.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;

class HttpClientTest : public ::testing::Test {
protected:
    HttpRequest request(const std::string& path, const std::string& method = "GET") {
        HttpRequest r;
        r.method = method;
        r.url = server.baseURL() + path;
        r.timeout = 5s;
        return r;
    }

    HttpResponse perform(HttpRequest r) { return spawn(queue, client->perform(std::move(r))).get(); }

    HttpTransportError::Kind failureKind(HttpRequest r) {
        try {
            perform(std::move(r));
        } catch (const HttpTransportError& error) {
            return error.kind();
        }
        ADD_FAILURE() << "the request did not fail";
        return HttpTransportError::Kind::other;
    }

    LoopbackHttpServer server;
    SerialQueue queue{"test.http"};
    std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>();
};

TEST_F(HttpClientTest, AwaitedRequestGivesStatusHeadersAndBodyOfAnyStatus) {
    for (const int status : {200, 201, 404, 503}) {
        LoopbackHttpServer::Reply reply;
        reply.status = status;
        reply.body = "body of " + std::to_string(status);
        reply.headers = {{"X-Tessaray-Test", "yes"}};
        server.enqueueReply(reply);
        const auto response = perform(request("/status?x=1"));
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, reply.body);
        EXPECT_EQ(response.header("x-tessaray-test"), "yes");
    }
    const auto sent = server.requests().front();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/status?x=1");
    EXPECT_EQ(sent.body, "");
    EXPECT_FALSE(sent.header("content-type"));
}

TEST_F(HttpClientTest, BodiesGoOutWholeWithTheCallersHeadersOnlyAndNoExpect) {
    // Large enough that libcurl would otherwise ask for "100 Continue" first.
    const std::string large(200 * 1024, 'x');
    auto withType = request("/upload", "POST");
    withType.headers = {{"Content-Type", "application/json"}};
    withType.body = large;
    EXPECT_EQ(perform(withType).status, 200);
    auto withoutType = request("/plain", "PUT");
    withoutType.body = "{}";
    EXPECT_EQ(perform(withoutType).status, 200);

    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, large);
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_FALSE(sent[0].header("expect"));
    EXPECT_EQ(sent[1].method, "PUT");
    EXPECT_EQ(sent[1].body, "{}");
    EXPECT_FALSE(sent[1].header("content-type"));
    EXPECT_FALSE(sent[1].header("expect"));
}

TEST_F(HttpClientTest, TransportFailuresHaveTheirKind) {
    LoopbackHttpServer::Reply dropped;
    dropped.drop = true;
    server.enqueueReply(dropped);
    EXPECT_EQ(failureKind(request("/drop")), HttpTransportError::Kind::networkConnectionLost);

    LoopbackHttpServer::Reply large;
    large.body = std::string(4096, 'y');
    server.enqueueReply(large);
    auto bounded = request("/large");
    bounded.maxResponseBytes = 1024;
    EXPECT_EQ(failureKind(bounded), HttpTransportError::Kind::responseTooLarge);

    auto injected = request("/header");
    injected.headers = {{"X-Evil", "a\r\nHost: elsewhere"}};
    EXPECT_EQ(failureKind(injected), HttpTransportError::Kind::other);
    EXPECT_EQ(server.requestCount(), 2u);

    HttpRequest notHttp;
    notHttp.url = "file:///etc/passwd";
    EXPECT_EQ(failureKind(notHttp), HttpTransportError::Kind::badURL);

    std::uint16_t closedPort;
    {
        LoopbackHttpServer gone;
        closedPort = gone.port();
    }
    HttpRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
    EXPECT_EQ(failureKind(refused), HttpTransportError::Kind::cannotConnectToHost);
}

TEST_F(HttpClientTest, RequestTimesOutAfterItsOwnLimit) {
    LoopbackHttpServer::Reply held;
    held.hold = true;
    server.setHandler([held](const auto&) { return held; });
    auto slow = request("/slow");
    slow.timeout = 200ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureKind(slow), HttpTransportError::Kind::timedOut);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 3s);
}

TEST_F(HttpClientTest, CancellingTheAwaitingTaskEndsTheRequestAtOnce) {
    LoopbackHttpServer::Reply held;
    held.hold = true;
    server.setHandler([held](const auto&) { return held; });
    auto slow = request("/slow");
    slow.timeout = 30s;
    auto running = spawn(queue, client->perform(slow));
    ASSERT_TRUE(server.waitForRequests(1));
    const auto cancelledAt = std::chrono::steady_clock::now();
    running.cancel();
    EXPECT_THROW(running.get(), CancellationError);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 2s);
    // The transfer itself is gone: the connection closes long before the reply would come.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.openConnections() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.openConnections(), 0u);
}

TEST_F(HttpClientTest, ATaskCancelledBeforeItStartsSendsNothing) {
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(spawn(queue, client->perform(request("/never")), stopped.get_token()).get(), CancellationError);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpClientTest, DestroyingTheClientCancelsWhatIsInFlight) {
    LoopbackHttpServer::Reply held;
    held.hold = true;
    server.setHandler([held](const auto&) { return held; });
    auto running = spawn(queue, client->perform(request("/slow")));
    ASSERT_TRUE(server.waitForRequests(1));
    client.reset();
    EXPECT_THROW(running.get(), CancellationError);
}

TEST_F(HttpClientTest, AtMostEightConnectionsPerHost) {
    LoopbackHttpServer::Reply held;
    held.hold = true;
    server.setHandler([held](const auto&) { return held; });
    constexpr int posts = 12;
    for (int i = 0; i < posts; ++i) {
        auto r = request("/touch", "POST");
        r.body = "{}";
        client->post(r);
    }
    ASSERT_TRUE(server.waitForRequests(HttpClient::maxConnectionsPerHost));
    // Give a ninth connection every chance to show up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.requestCount(), static_cast<std::size_t>(HttpClient::maxConnectionsPerHost));
    server.releaseHeld();
    EXPECT_TRUE(server.waitForRequests(posts));
}

TEST_F(HttpClientTest, NoCookiesAreKept) {
    LoopbackHttpServer::Reply cookie;
    cookie.headers = {{"Set-Cookie", "session=abc; Path=/"}};
    server.enqueueReply(cookie);
    perform(request("/first"));
    perform(request("/second"));
    EXPECT_FALSE(server.requests().at(1).header("cookie"));
}

// Restores one environment variable when the test ends.
TEST_F(HttpClientTest, LoopbackHostsNeverGoThroughTheProxy) {
    LoopbackHttpServer proxy;
    testing::EnvironmentScope environment;
    environment.set("http_proxy", proxy.baseURL());
    environment.set("HTTP_PROXY", proxy.baseURL());
    environment.set("no_proxy", "");
    environment.set("NO_PROXY", "");

    EXPECT_EQ(perform(request("/direct")).status, 200);
    EXPECT_EQ(server.requestCount(), 1u);

    // Other hosts still follow the proxy settings.
    HttpRequest elsewhere;
    elsewhere.url = "http://tessaray.invalid/far";
    elsewhere.timeout = 5s;
    EXPECT_EQ(perform(elsewhere).status, 200);
    ASSERT_EQ(proxy.requestCount(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://tessaray.invalid/far");
}

TEST(HttpClientURLs, ResolveAgainstABase) {
    struct Case {
        const char* base;
        const char* reference;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8091", "/touch", "http://127.0.0.1:8091/touch"},
        {"http://127.0.0.1:8091/engine/v1?token=1", "/status", "http://127.0.0.1:8091/status"},
        {"http://localhost:8091/", "/open-app", "http://localhost:8091/open-app"},
        {"not a url", "/touch", std::nullopt},
        {"", "/touch", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HttpClient::resolveURL(c.base, c.reference), c.expected) << c.base;
}

TEST(HttpClientURLs, LoopbackHosts) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"localhost", true},     {"LocalHost.", true},      {"engine.localhost", true}, {"127.0.0.1", true},
        {"127.5.6.7", true},     {"[::1]", true},           {"::ffff:127.0.0.1", true}, {"128.0.0.1", false},
        {"example.com", false},  {"localhost.com", false},  {"[::2]", false},           {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(HttpClient::isLoopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace tessaray
