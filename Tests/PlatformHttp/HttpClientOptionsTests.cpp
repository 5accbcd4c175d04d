/*
 * Runs HttpClient against loopback servers to check name pinning, the option that bypasses proxies
 * and the idle limit, and checks the reason phrases for status codes. A loopback server also plays
 * the proxy: its request count shows which way a request went.
 */
#include "Platform/Http/HttpClient.h"
#include "Platform/Http/HttpStatusText.h"

#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;

HttpResponse perform(HttpClient& client, HttpRequest request) {
    // The queue must outlive the task, which get() ensures by blocking until the task has ended.
    SerialQueue queue("test.http.options");
    return spawn(queue, client.perform(std::move(request))).get();
}

TEST(HttpClientOptions, LocalhostNamesAreAlwaysPinnedToLoopback) {
    LoopbackHttpServer server;
    HttpClient client;
    for (const char* host : {"localhost", "localhost.", "LOCALHOST."}) {
        SCOPED_TRACE(host);
        HttpRequest request;
        request.url = std::string("http://") + host + ":" + std::to_string(server.port()) + "/pinned";
        request.timeout = 5s;
        EXPECT_EQ(perform(client, request).status, 200);
    }
    EXPECT_EQ(server.requestCount(), 3u);
}

TEST(HttpClientOptions, PlainHttpCanBeKeptAwayFromEveryProxy) {
    LoopbackHttpServer proxy;
    testing::EnvironmentScope environment({"http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"});
    environment.set("http_proxy", proxy.baseURL());
    environment.set("all_proxy", proxy.baseURL());
    HttpRequest far;
    far.url = "http://tessaray.invalid/secret";
    far.timeout = 5s;

    HttpClient direct(HttpClient::Options{2, false});
    // Names under .invalid never resolve, so without the proxy this request can only fail.
    EXPECT_THROW(perform(direct, far), HttpTransportError);
    EXPECT_EQ(proxy.requestCount(), 0u);

    HttpClient usual;
    // The proxy gets the whole URL and answers it itself, so the same name needs no lookup and
    // gives 200.
    EXPECT_EQ(perform(usual, far).status, 200);
    EXPECT_EQ(proxy.requestCount(), 1u);
}

TEST(HttpClientOptions, AnIdleLimitEndsASilentReply) {
    LoopbackHttpServer server;
    LoopbackHttpServer::Reply held;
    held.hold = true;
    server.enqueueReply(held);
    HttpClient client;
    HttpRequest silent;
    silent.url = server.baseURL() + "/silent";
    silent.timeout = 30s;
    // Far below the 30 s for the whole request: an end within 10 s must come from the idle limit.
    silent.idleTimeout = 200ms;
    const auto started = std::chrono::steady_clock::now();
    try {
        perform(client, silent);
        ADD_FAILURE() << "the request did not fail";
    } catch (const HttpTransportError& error) {
        EXPECT_EQ(error.kind(), HttpTransportError::Kind::timedOut);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    server.releaseHeld();
}

TEST(HttpStatusText, StandardPhrasesThenTheClass) {
    EXPECT_EQ(httpReasonPhrase(500), "Internal Server Error");
    EXPECT_EQ(httpReasonPhrase(404), "Not Found");
    // 599 has no standard phrase and falls back to that of the 5xx class; 99 belongs to no class.
    EXPECT_EQ(httpReasonPhrase(599), "Server Error");
    EXPECT_EQ(httpReasonPhrase(99), "Unknown Status");
}

}  // namespace
}  // namespace tessaray
