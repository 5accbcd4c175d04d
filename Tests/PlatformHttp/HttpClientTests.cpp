/*
 * Drives an HttpClient against loopback servers and checks both what the caller gets and what the
 * servers received. The fixture gives each test its own server, queue and client; perform blocks
 * until the task ends, and failure and failureKind turn an expected transport error into a value.
 * Tests that need a transfer in flight have the server hold its replies, then wait until the
 * requests have arrived. The later tests cover proxy choice, URL resolution and loopback host
 * names.
 */
#include "Platform/Http/HttpClient.h"

#include "GetenvRecorder.h"
#include "Support/Environment.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

    std::optional<HttpTransportError> failure(HttpRequest r) {
        try {
            perform(std::move(r));
        } catch (const HttpTransportError& error) {
            return error;
        }
        ADD_FAILURE() << "the request did not fail";
        return std::nullopt;
    }

    // The fallback to other can't hide a request that succeeded: failure() has already marked the
    // test as failed, even where other is the expected kind.
    HttpTransportError::Kind failureKind(HttpRequest r) {
        const auto error = failure(std::move(r));
        return error ? error->kind() : HttpTransportError::Kind::other;
    }

    // Holds every reply until the test ends (or releases them).
    void holdReplies() {
        LoopbackHttpServer::Reply held;
        held.hold = true;
        // The lambda keeps its own copy, because held is gone when this method returns and the
        // server uses the handler later.
        server.setHandler([held](const auto&) { return held; });
    }

    // Members are destroyed from the bottom up: the client goes first, while the queue its tasks
    // run on and the server still exist.
    LoopbackHttpServer server;
    SerialQueue queue{"test.http"};
    std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>();
};

// An HTTP error status is an ordinary response here: 404 and 503 come back with their headers and
// body, and nothing is thrown. The header is sent as X-Tessaray-Test and looked up in lower case,
// so the lookup must ignore case.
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
    // Over libcurl's 1 MiB threshold, past which it would send "Expect: 100-continue" and hold the
    // body back until the server answers (or a second has gone).
    const std::string large(2 * 1024 * 1024, 'x');
    auto withType = request("/upload", "POST");
    withType.headers = {{"Content-Type", "application/json"}};
    withType.body = large;
    EXPECT_EQ(perform(withType).status, 200);
    // libcurl gives a body sent through its POST options a form content type unless told not to;
    // this request checks that no such header slips in.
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
    // The line break would end this header and start a second Host header.
    injected.headers = {{"X-Evil", "a\r\nHost: elsewhere"}};
    EXPECT_EQ(failureKind(injected), HttpTransportError::Kind::other);
    // Only /drop and /large arrived; the request with the line break was turned down before it
    // reached the server.
    EXPECT_EQ(server.requestCount(), 2u);

    HttpRequest notHttp;
    notHttp.url = "file:///etc/passwd";
    EXPECT_EQ(failureKind(notHttp), HttpTransportError::Kind::badURL);

    std::uint16_t closedPort;
    {
        // This server picks a port and gives it up at the end of the block, which leaves a port
        // number that should refuse connections.
        LoopbackHttpServer gone;
        closedPort = gone.port();
    }
    HttpRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
    EXPECT_EQ(failureKind(refused), HttpTransportError::Kind::cannotConnectToHost);
}

TEST_F(HttpClientTest, RequestTimesOutAfterItsOwnLimit) {
    holdReplies();
    auto slow = request("/slow");
    slow.timeout = 200ms;
    const auto started = std::chrono::steady_clock::now();
    const auto error = failure(slow);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HttpTransportError::Kind::timedOut);
    EXPECT_EQ(error->description(), "The request timed out.");
    // The lower bound leaves 50 ms for timer slack but rules out an immediate failure. The upper
    // bound is generous for slow machines, yet below the 5 s that request() sets, so the limit of
    // 200 ms must have applied.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 3s);
}

TEST_F(HttpClientTest, ARequestWaitingForAConnectionTimesOutAfterItsOwnLimit) {
    holdReplies();
    for (int i = 0; i < HttpClient::maxConnectionsPerHost; ++i) {
        auto r = request("/held");
        // Far longer than the test runs, so that no held request times out and frees its
        // connection for the queued one.
        r.timeout = 60s;
        client->post(r);
    }
    ASSERT_TRUE(server.waitForRequests(HttpClient::maxConnectionsPerHost));

    auto queued = request("/queued");
    queued.timeout = 300ms;
    auto running = spawn(queue, client->perform(queued));
    // Bounded, so that a client that waits for a free connection fails here instead of hanging.
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (!running.isDone() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(10ms);
    // Both values are read before the replies are let go, since a freed connection could change
    // them. The release in turn comes before the assertion, which leaves the test at once if it
    // fails.
    const bool ended = running.isDone();
    const auto sent = server.requestCount();
    server.releaseHeld();
    ASSERT_TRUE(ended) << "the request outlived its time-out while every connection was busy";
    try {
        running.get();
        ADD_FAILURE() << "the request did not fail";
    } catch (const HttpTransportError& error) {
        EXPECT_EQ(error.kind(), HttpTransportError::Kind::timedOut);
        EXPECT_EQ(error.description(), "The request timed out.");
    }
    // It never got a connection, and never will.
    EXPECT_EQ(sent, static_cast<std::size_t>(HttpClient::maxConnectionsPerHost));
    EXPECT_TRUE(server.waitForRequests(HttpClient::maxConnectionsPerHost));
    // With connections free again, a request still waiting inside the client would go out during
    // this pause.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.requestCount(), static_cast<std::size_t>(HttpClient::maxConnectionsPerHost));
}

TEST_F(HttpClientTest, CancellingTheAwaitingTaskEndsTheRequestAtOnce) {
    holdReplies();
    auto slow = request("/slow");
    slow.timeout = 30s;
    auto running = spawn(queue, client->perform(slow));
    // Without this wait the cancellation might come before the request has gone out, and the count
    // of open connections would prove nothing.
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

// Runs what is posted at once, on the posting thread, and nothing later: a task on it that is
// cancelled resumes inside the very stop request, before the request's other callbacks run.
class CallerRunsExecutor final : public Executor {
public:
    void post(std::function<void()> work) override { work(); }
    // Drops the work and returns a handle that is already cancelled, so a task that relied on a
    // delay here would not be resumed by it.
    Cancellable postAfter(Nanoseconds, std::function<void()>) override { return Cancellable::cancelled(); }
    bool isCurrent() const override { return false; }
    const Clock& clock() const override { return SystemClock::shared(); }
};

// The cancelled task may unwind before the stop request has told the client: the transfer must
// go down all the same, not linger with its connection until its time-out.
TEST_F(HttpClientTest, ATaskThatResumesAtOnceOnItsCancellationStillTakesItsTransferDown) {
    holdReplies();
    CallerRunsExecutor atOnce;
    auto slow = request("/slow");
    slow.timeout = 30s;
    auto running = spawn(atOnce, client->perform(slow));
    ASSERT_TRUE(server.waitForRequests(1));
    running.cancel();
    EXPECT_THROW(running.get(), CancellationError);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.openConnections() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.openConnections(), 0u);
}

TEST_F(HttpClientTest, ATaskCancelledBeforeItStartsSendsNothing) {
    // The stop is requested before spawn sees the token, so the task is cancelled from the start.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(spawn(queue, client->perform(request("/never")), stopped.get_token()).get(), CancellationError);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpClientTest, DestroyingTheClientCancelsWhatIsInFlight) {
    holdReplies();
    auto running = spawn(queue, client->perform(request("/slow")));
    ASSERT_TRUE(server.waitForRequests(1));
    // The task outlives the client here, so the client has to end it on its way out; otherwise
    // get() would be left waiting.
    client.reset();
    EXPECT_THROW(running.get(), CancellationError);
}

TEST_F(HttpClientTest, ATaskMadeBeforeTheClientWasDestroyedEndsWithCancellation) {
    // This only makes the task; it starts in spawn, when the client is already gone. It must
    // notice that and end with a cancellation instead of using the destroyed client.
    auto task = client->perform(request("/late"));
    client.reset();
    EXPECT_THROW(spawn(queue, std::move(task)).get(), CancellationError);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpClientTest, AtMostEightConnectionsPerHost) {
    holdReplies();
    // More than the limit: with eight connections, eight posts are held and four wait inside the
    // client until the release.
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
    // The second request goes to the same host, on a path that the cookie covers, so a client that
    // kept cookies would send it back here.
    EXPECT_FALSE(server.requests().at(1).header("cookie"));
}

constexpr std::initializer_list<const char*> proxyVariables = {
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
};

TEST_F(HttpClientTest, LoopbackHostsNeverGoThroughTheProxy) {
    LoopbackHttpServer proxy;
    testing::EnvironmentScope environment(proxyVariables);
    for (const char* name : proxyVariables) environment.set(name, proxy.baseURL());
    // The loop above put the proxy's URL here too. With both exception lists empty, a direct
    // connection can only come from the loopback rule.
    environment.set("no_proxy", "");
    environment.set("NO_PROXY", "");

    EXPECT_EQ(perform(request("/direct")).status, 200);
    // Without a scheme libcurl takes it for http, and so does the proxy choice.
    HttpRequest bare;
    bare.url = "127.0.0.1:" + std::to_string(server.port()) + "/bare";
    bare.timeout = 5s;
    EXPECT_EQ(perform(bare).status, 200);
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(proxy.requestCount(), 0u);
}

TEST_F(HttpClientTest, OtherHostsFollowTheProxyVariablesAsLibcurlReadsThem) {
    LoopbackHttpServer proxy;
    // Must never be used: set where libcurl would not look.
    LoopbackHttpServer decoy;
    struct Case {
        std::map<std::string, std::string> variables;  // "proxy" and "decoy" stand for those servers
        std::string url;
        std::optional<std::string> proxied;  // the request line's target at the proxy; none for direct
    };
    // A proxy gets plain http with the whole URL as its target, but https as a CONNECT to host and
    // port, hence tessaray.invalid:443. In the first case http_proxy wins over all_proxy; in the
    // second HTTP_PROXY is passed over, as only its lower-case name counts. An empty value counts
    // as unset: http_proxy gives way to ALL_PROXY, and no_proxy to NO_PROXY.
    const Case cases[] = {
        {{{"http_proxy", "proxy"}, {"all_proxy", "decoy"}}, "http://tessaray.invalid/far", "http://tessaray.invalid/far"},
        {{{"HTTP_PROXY", "decoy"}, {"all_proxy", "proxy"}}, "http://tessaray.invalid/a", "http://tessaray.invalid/a"},
        {{{"http_proxy", ""}, {"ALL_PROXY", "proxy"}}, "http://tessaray.invalid/b", "http://tessaray.invalid/b"},
        {{{"https_proxy", "proxy"}, {"http_proxy", "decoy"}}, "https://tessaray.invalid/s", "tessaray.invalid:443"},
        {{{"HTTPS_PROXY", "proxy"}}, "https://tessaray.invalid/t", "tessaray.invalid:443"},
        {{{"http_proxy", "decoy"}, {"no_proxy", "0.0.0.0"}}, "http://0.0.0.0:9/direct", std::nullopt},
        {{{"http_proxy", "decoy"}, {"no_proxy", ""}, {"NO_PROXY", "*"}}, "http://0.0.0.0:9/direct", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        testing::EnvironmentScope environment(proxyVariables);
        for (const auto& [name, value] : c.variables)
            environment.set(name, value == "proxy" ? proxy.baseURL() : value == "decoy" ? decoy.baseURL() : value);
        const auto before = proxy.requestCount();
        HttpRequest r;
        r.url = c.url;
        r.timeout = 5s;
        try {
            perform(r);
        } catch (const HttpTransportError&) {
            // Nothing answers a direct request, and a plain server makes a poor tunnel.
        }
        // Judged by what the proxy saw, not by how the request ended: a tunnel may fail although
        // the right proxy was chosen. The proxy serves all cases, so its count is compared with
        // the one before.
        const auto seen = proxy.requests();
        if (c.proxied) {
            ASSERT_EQ(seen.size(), before + 1);
            EXPECT_EQ(seen.back().target, *c.proxied);
        } else {
            EXPECT_EQ(seen.size(), before);
        }
    }
    EXPECT_EQ(decoy.requestCount(), 0u);
}

TEST_F(HttpClientTest, LibcurlNeverReadsTheEnvironment) {
    LoopbackHttpServer proxy;
    testing::EnvironmentScope environment(proxyVariables);
    environment.set("http_proxy", proxy.baseURL());
    // Only lookups on threads of this name are recorded; those on other threads go unseen. Its 13
    // characters fit into a Linux thread name.
    testing::GetenvRecorder reads("tessaray.http");

    EXPECT_EQ(perform(request("/direct")).status, 200);
    HttpRequest far;
    far.url = "http://tessaray.invalid/far";
    far.timeout = 5s;
    EXPECT_EQ(perform(far).status, 200);
    // Shows that http_proxy took effect, so the empty list below doesn't just mean that the proxy
    // settings were ignored.
    EXPECT_EQ(proxy.requestCount(), 1u);
    EXPECT_EQ(reads.names(), std::vector<std::string>());
}

TEST(HttpClientURLs, ResolveAgainstABase) {
    struct Case {
        const char* base;
        const char* reference;
        std::optional<std::string> expected;
    };
    // A reference that starts with a slash replaces the base's path and query but keeps scheme,
    // host and port: /engine/v1?token=1 gives way to /status. A base that is empty or no URL gives
    // nullopt.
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
