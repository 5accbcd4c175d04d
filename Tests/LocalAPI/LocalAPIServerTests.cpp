#include "LocalAPITestSupport.h"
#include "RawHttpClient.h"
#include "RecordingWorkflowControl.h"
#include "TessarayApp/LocalAPI/WorkflowLocalAPIPhone.h"
#include "TessarayApp/Mirror/TouchMap.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/TempDir.h"
#include "TessarayApp/LocalAPI/LocalAPIServer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::RawHttpClient;

const std::string accessToken(64, 'c');

std::string request(const std::string& method, const std::string& target, const std::string& headers = "",
                    const std::string& body = "") {
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

nlohmann::json bodyOf(const RawHttpClient::Reply& reply) { return nlohmann::json::parse(reply.body); }

class LocalAPIServerTest : public ::testing::Test {
protected:
    void SetUp() override { startServer(); }

    LocalAPIServer::Options options() {
        LocalAPIServer::Options options;
        options.mainExecutor = &main;
        if (readBodiesOnTheTestsQueue) options.bodyExecutor = &bodies;
        options.phoneFactory = phoneFactory ? phoneFactory : testing::fakePhoneFactory(record);
        options.docsCandidates = std::vector<std::filesystem::path>{};
        options.accessToken = [] { return accessToken; };
        options.limits = limits;
        options.connections = connections;
        return options;
    }
    void startServer(bool allowRemote = false) {
        server.reset();
        server = std::make_unique<LocalAPIServer>(options());
        auto control = testing::idleControlClient();
        server->slots().controlProvider = [control] { return control; };
        server->studioPage = "<html>studio</html>";
        server->webSocketHandoff = [this](const std::string& header,
                                          const std::shared_ptr<LocalAPIConnection>& connection) {
            std::lock_guard lock(mutex);
            handoffs.push_back("ws " + header.substr(0, header.find("\r\n")));
            streams.push_back(connection);  // the stream owns the connection now
            return true;
        };
        server->mjpegHandoff = [this](const std::shared_ptr<LocalAPIConnection>& connection) {
            std::lock_guard lock(mutex);
            handoffs.push_back("mjpeg");
            connection->send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        };
        server->allowRemote = allowRemote;
        server->start(0);
        ASSERT_TRUE(server->isRunning());
        port = server->boundPort();
    }
    std::vector<std::string> handoffList() {
        std::lock_guard lock(mutex);
        return handoffs;
    }

    LocalAPIConnection::Limits limits;
    LocalAPIAdmission::Limits connections;
    LocalAPIPhoneFactory phoneFactory;  // the fake phone when empty
    std::shared_ptr<testing::PhoneRecord> record = std::make_shared<testing::PhoneRecord>();
    SerialQueue main{"test.main"};
    bool readBodiesOnTheTestsQueue = false;
    SerialQueue bodies{"test.bodies"};
    std::unique_ptr<LocalAPIServer> server;
    std::uint16_t port = 0;
    std::mutex mutex;
    std::vector<std::string> handoffs;
    std::vector<std::shared_ptr<LocalAPIConnection>> streams;
};

TEST_F(LocalAPIServerTest, HeaderAndBodySplitAcrossReadsAreJoined) {
    RawHttpClient client(port);
    const std::string whole = request("POST", "/v1/tap", "", R"({"x": 0.25, "y": 0.4})");
    for (std::size_t i = 0; i < whole.size(); i += 7) {
        client.send(whole.substr(i, 7));
        std::this_thread::sleep_for(2ms);
    }
    const auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(bodyOf(*reply), nlohmann::json({{"ok", true}, {"action", "tap"}, {"x", 0.25}, {"y", 0.4}}));
    EXPECT_EQ(reply->header("connection"), "keep-alive");
}

TEST_F(LocalAPIServerTest, BytesPastTheBodyStartTheNextRequestAndRepliesKeepTheirOrder) {
    record->gestureTime = 150ms;  // the first request is the slow one
    RawHttpClient client(port);
    client.send("POST /v1/tap HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}GET /v1/status HTTP/1.1\r\n\r\n");
    const auto first = client.readReply();
    const auto second = client.readReply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(bodyOf(*first)["action"], "tap");
    EXPECT_EQ(bodyOf(*second)["api"], "tessaray-local");
}

TEST_F(LocalAPIServerTest, HalfABodyThenACloseGetsNoReply) {
    RawHttpClient client(port);
    client.send("POST /v1/tap HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"x\"");
    client.shutdownSend();
    EXPECT_TRUE(client.waitForClose());
    EXPECT_TRUE(record->snapshot().empty());
}

// A tap under way when its client stops sending is a gesture that finishes: its reply still goes
// out before the connection closes.
TEST_F(LocalAPIServerTest, ATapUnderWayWhenThePeerStopsSendingIsFinishedAndAnswered) {
    record->gestureTime = 300ms;
    RawHttpClient client(port);
    client.send(request("POST", "/v1/tap"));
    for (int i = 0; i < 500 && record->snapshot().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(record->snapshot().empty());
    client.shutdownSend();
    const auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(client.waitForClose());
}

TEST_F(LocalAPIServerTest, BoundsAndMalformedLengthsCloseTheConnection) {
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"negative length", "POST /v1/tap HTTP/1.1\r\nContent-Length: -4\r\n\r\n", 400},
        {"signed length", "POST /v1/tap HTTP/1.1\r\nContent-Length: +2\r\n\r\n{}", 400},
        {"length that is no number", "POST /v1/tap HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 400},
        {"huge length", "POST /v1/tap HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 413},
        {"body over 1 MiB", "POST /v1/tap HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n" + std::string(1000, 'x'), 413},
        {"headers over 64 KiB", "GET /v1/status HTTP/1.1\r\nX-Fill: " + std::string(70 * 1024, 'a'), 413},
        {"headers over 64 KiB, terminated", "GET /v1/status HTTP/1.1\r\nX-Fill: " + std::string(66 * 1024, 'a') + "\r\n\r\n", 413},
        // A body framed otherwise than by its length is never read as requests of its own.
        {"chunked body", "POST /v1/tap HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n{\"x\":0.9,\"y\":0.9}\r\n0\r\n\r\n",
         411},
        {"chunked body with a length too",
         "POST /v1/tap HTTP/1.1\r\ntransfer-encoding : chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", 501},
        {"lengths that disagree", "POST /v1/tap HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\n{}", 400},
        {"one length written two ways", "POST /v1/tap HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 02\r\n\r\n{}", 400},
        // A name that is not a token right before its colon is no field a proxy would read alike.
        {"a space before the colon", "POST /v1/tap HTTP/1.1\r\nContent-Length :2\r\n\r\n{}", 400},
        {"a line that begins with a colon", "POST /v1/tap HTTP/1.1\r\n:Content-Length: 2\r\n\r\n{}", 400},
        {"two Host lines", request("GET", "/v1/status", "Host: evil.example\r\n"), 400},
        {"no request line", "GET\r\nHost: 127.0.0.1\r\n\r\n", 400},
        // A folded line could carry the length a proxy reads and this server would not.
        {"a folded length", "POST /v1/tap HTTP/1.1\r\nContent-Length:\r\n 4\r\n\r\n{\"x\"", 400},
        {"a folded host", "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\tevil.example\r\n\r\n", 400},
        {"white space before the first header line", "GET /v1/status HTTP/1.1\r\n Host: 127.0.0.1\r\n\r\n", 400},
        // Bytes no field holds: a proxy could cut the line there, or drop them.
        {"a NUL in a header value", "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: a\0b\r\n\r\n"s, 400},
        {"a NUL in the request line", "GET /v1/status\0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"s, 400},
        {"a lone CR in a header value", "GET /v1/status HTTP/1.1\r\nX-Note: a\rContent-Length: 4\r\n\r\n", 400},
        {"a lone LF in a header value", "GET /v1/status HTTP/1.1\r\nX-Note: a\nContent-Length: 4\r\n\r\n", 400},
        // Answered at once, not held until the connection's time runs out.
        {"bare LF line ends", "GET /v1/status HTTP/1.1\nHost: 127.0.0.1\n\n", 400},
        {"a bare LF after the request line alone", "GET /v1/status HTTP/1.1\n", 400},
        {"a bare CR after the request line", "GET /v1/status HTTP/1.1\rHost: 127.0.0.1", 400},
        {"another major version", "GET /v1/status HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505},
        {"no version", "GET /v1/status\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"a lower-case method", "get /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 501},
        {"a method the server has not", "DELETE /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpClient client(port);
        client.send(c.bytes);
        const auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(bodyOf(*reply)["ok"], false);
        EXPECT_EQ(reply->header("connection"), "close");
        EXPECT_TRUE(client.waitForClose());
    }
    EXPECT_TRUE(record->snapshot().empty());
    // A body of exactly 1 MiB is still a request.
    RawHttpClient client(port);
    client.send(request("POST", "/v1/tap", "", std::string(1024 * 1024, ' ')));
    const auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST_F(LocalAPIServerTest, DispatchOrder) {
    server->slots().rawFrameProvider = [](std::int64_t width) -> std::optional<std::string> {
        return "jpeg@" + std::to_string(width);
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool head;
        int status;
        std::string contentType;
        std::string body;  // empty: not checked
        std::vector<std::string> handoffs;
    };
    const std::string page = "<html>studio</html>";
    const Case cases[] = {
        {"OPTIONS on /v1/ws goes to the WebSocket", "OPTIONS /v1/ws HTTP/1.1\r\n\r\n", false, 0, "", "",
         {"ws OPTIONS /v1/ws HTTP/1.1"}},
        {"POST on /ws goes to the WebSocket", "POST /ws HTTP/1.1\r\n\r\n", false, 0, "", "", {"ws POST /ws HTTP/1.1"}},
        {"a note naming sec-websocket-key", "GET /v1/status HTTP/1.1\r\nX-Note: Sec-WebSocket-Key\r\n\r\n", false, 0, "",
         "", {"ws GET /v1/status HTTP/1.1"}},
        {"OPTIONS elsewhere", "OPTIONS /v1/anything HTTP/1.1\r\n\r\n", false, 204, "text/plain", "", {}},
        {"HEAD on / has a length and no body", "HEAD / HTTP/1.1\r\n\r\n", true, 200, "text/html; charset=utf-8", "", {}},
        {"get in lower case is another method", "get /web HTTP/1.1\r\n\r\n", false, 501, "application/json",
         R"({"error":"method not implemented","ok":false})", {}},
        {"/Web is a route", "GET /Web HTTP/1.1\r\n\r\n", false, 404, "application/json", "", {}},
        {"GET alone", "GET\r\n\r\n", false, 400, "application/json", R"({"error":"bad request","ok":false})", {}},
        {"an empty first line", "\r\nGET / HTTP/1.1\r\n\r\n", false, 400, "application/json", R"({"error":"bad request","ok":false})", {}},
        {"a header that is not UTF-8", "GET / HTTP/1.1\r\nX-Name: \xFF\r\n\r\n", false, 400, "application/json",
         R"({"error":"bad request","ok":false})", {}},
        {"the MJPEG stream", "GET /mjpeg HTTP/1.1\r\n\r\n", false, 200, "", "", {"mjpeg"}},
        {"a JPEG with W", "GET /v1/screen.jpg?W=300 HTTP/1.1\r\n\r\n", false, 200, "image/jpeg", "jpeg@300", {}},
        {"a JPEG whose first width key is no number", "GET /screen.jpg?maxwidth=abc&w=300 HTTP/1.1\r\n\r\n", false, 200,
         "image/jpeg", "jpeg@720", {}},
        {"POST on a JPEG path is a route", "POST /v1/screen.jpg HTTP/1.1\r\n\r\n", false, 404, "application/json", "", {}},
        {"HEAD on a route", "HEAD /v1/nothing HTTP/1.1\r\n\r\n", true, 404, "application/json", "", {}},
        {"HEAD on an information route is GET", "HEAD /v1/status HTTP/1.1\r\n\r\n", true, 200, "application/json", "", {}},
        {"HEAD on a JPEG is GET", "HEAD /v1/screen.jpg HTTP/1.1\r\n\r\n", true, 200, "image/jpeg", "", {}},
        // The streams' header lines and no stream.
        {"HEAD on the MJPEG stream", "HEAD /v1/stream HTTP/1.1\r\n\r\n", true, 200,
         "multipart/x-mixed-replace; boundary=frame_boundary_tessaray", "", {}},
        {"HEAD on /mjpeg", "HEAD /mjpeg HTTP/1.1\r\n\r\n", true, 200,
         "multipart/x-mixed-replace; boundary=frame_boundary_tessaray", "", {}},
        {"HEAD on the WebSocket path", "HEAD /v1/ws HTTP/1.1\r\n\r\n", true, 400, "application/json", "", {}},
        {"HEAD never upgrades", "HEAD /v1/ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n\r\n", true,
         400, "application/json", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handoffs.clear();
        RawHttpClient client(port);
        client.send(c.bytes);
        if (c.status == 0) {
            EXPECT_TRUE(client.staysSilent(100ms));
        } else {
            const auto reply = client.readReply(c.head);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, c.status);
            if (!c.contentType.empty()) {
                EXPECT_EQ(reply->header("content-type"), c.contentType);
            }
            if (!c.body.empty()) {
                EXPECT_EQ(reply->body, c.body);
            }
            if (c.head) {
                EXPECT_NE(reply->header("content-length"), "0");
                EXPECT_TRUE(client.staysSilent(50ms));
            }
            if (c.status == 204) {
                EXPECT_FALSE(reply->header("content-length"));
            }
        }
        EXPECT_EQ(handoffList(), c.handoffs);
    }
}

TEST_F(LocalAPIServerTest, StandbyJPEGWithoutAFrame) {
    const auto reply = RawHttpClient::exchange(port, request("GET", "/v1/screen.raw"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("cache-control"), "no-cache, no-store, must-revalidate");
    ASSERT_GT(reply->body.size(), 100u);
    EXPECT_EQ(reply->body.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_TRUE(reply->body.ends_with("\xFF\xD9"));
}

TEST_F(LocalAPIServerTest, SecurityProbes) {
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::string body;
        std::optional<std::string> allowOrigin;
    };
    const Case cases[] = {
        {"cross-site POST", request("POST", "/v1/tap", "Origin: https://evil.example\r\n", "{}"), 403,
         R"({"error":"origin not allowed","ok":false})", std::nullopt},
        {"cross-site GET of the screen", request("GET", "/v1/screen.jpg", "Origin: https://evil.example\r\n"), 403,
         R"({"error":"origin not allowed","ok":false})", std::nullopt},
        {"cross-site pre-flight", request("OPTIONS", "/v1/tap", "Origin: http://localhost:1\r\n"), 403,
         R"({"error":"origin not allowed","ok":false})", std::nullopt},
        {"rebinding Host", "GET /v1/status HTTP/1.1\r\nHost: evil.example:8090\r\n\r\n", 403,
         R"({"error":"loopback only","ok":false})", std::nullopt},
        // The first line would decide for the checks, a later one perhaps for a proxy.
        {"two Host lines", request("GET", "/v1/status", "Host: evil.example\r\n"), 400,
         R"({"error":"bad request","ok":false})", std::nullopt},
        {"two Origin lines", request("POST", "/v1/tap", "Origin: http://127.0.0.1:" + std::to_string(port) +
                                     "\r\nOrigin: https://evil.example\r\n", "{}"), 400,
         R"({"error":"bad request","ok":false})", std::nullopt},
        {"token in the query does not open loopback-only mode to another Host",
         "GET /v1/status?token=" + accessToken + " HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403,
         R"({"error":"loopback only","ok":false})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = RawHttpClient::exchange(port, c.bytes);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        EXPECT_FALSE(reply->header("access-control-allow-origin"));
    }
    EXPECT_TRUE(record->snapshot().empty());

    // The server's own origin gets its pre-flight, echoed.
    const std::string own = "http://localhost:" + std::to_string(port);
    const auto preflight = RawHttpClient::exchange(port, request("OPTIONS", "/v1/tap", "Origin: " + own + "\r\n"));
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    EXPECT_EQ(preflight->header("access-control-allow-origin"), own);
    EXPECT_EQ(preflight->header("access-control-allow-methods"), "GET, POST, OPTIONS");
    const auto tap = RawHttpClient::exchange(port, request("POST", "/v1/tap", "Origin: " + own + "\r\n", "{}"));
    ASSERT_TRUE(tap);
    EXPECT_EQ(tap->status, 200);
    EXPECT_EQ(tap->header("access-control-allow-origin"), own);
    // No Origin, no Access-Control lines.
    const auto plain = RawHttpClient::exchange(port, request("GET", "/v1/status"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->header("access-control-allow-origin"));
}

// A refusal of a HEAD carries the header lines of the refusal and no body, like any HEAD reply.
TEST_F(LocalAPIServerTest, ARefusedHEADGetsNoBody) {
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"a malformed header", "HEAD /v1/status HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", 400},
        {"a body past the bound", "HEAD /v1/status HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 413},
        {"another Host", "HEAD /v1/status HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
        {"another site", request("HEAD", "/v1/screen.jpg", "Origin: https://evil.example\r\n"), 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpClient client(port);
        client.send(c.bytes);
        const auto reply = client.readReply(true);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_NE(reply->header("content-length"), "0");
        // Nothing follows the header lines: the next bytes would be a body.
        EXPECT_FALSE(client.read(1, 1s));
        EXPECT_TRUE(client.waitForClose());
    }
}

// "Expect: 100-continue" of HTTP/1.1 gets "100 Continue" before the body comes; HTTP/1.0 ignores it.
TEST_F(LocalAPIServerTest, AClientThatExpectsToContinueIsToldTo) {
    const std::string continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
    RawHttpClient client(port);
    client.send("POST /v1/tap HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(client.read(continueLine.size()), continueLine);
    client.send("{}");
    const auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);

    RawHttpClient old(port);
    old.send("POST /v1/tap HTTP/1.0\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    EXPECT_TRUE(old.staysSilent(200ms));
    old.send("{}");
    const auto oldReply = old.readReply();
    ASSERT_TRUE(oldReply);
    EXPECT_EQ(oldReply->status, 200);
}

// A target in absolute form is served as its path, and its authority is the host the checks see.
TEST_F(LocalAPIServerTest, AnAbsoluteFormTargetIsServedAsItsPath) {
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    const auto status = RawHttpClient::exchange(port, request("GET", own + "/v1/status"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(bodyOf(*status)["api"], "tessaray-local");
    const auto rebound = RawHttpClient::exchange(port, request("GET", "http://evil.example/v1/status"));
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
    EXPECT_EQ(rebound->body, R"({"error":"loopback only","ok":false})");
}

// A request whose client has ended its sending side by the time it is taken up is not run and
// gets no reply, every time.
TEST_F(LocalAPIServerTest, ARequestFollowedAtOnceByTheEndOfItsSenderIsNotRun) {
    for (int attempt = 0; attempt < 48; ++attempt) {
        SCOPED_TRACE(attempt);
        RawHttpClient client(port);
        client.sendAndEndSending(request("POST", "/v1/tap", "", "{}"));
        EXPECT_FALSE(client.readReply(false, 2s));
        EXPECT_TRUE(client.waitForClose());
    }
    EXPECT_TRUE(record->snapshot().empty());
    // One that keeps its sending side open is run.
    const auto reply = RawHttpClient::exchange(port, request("POST", "/v1/tap", "", "{}"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// Replies go out at once, not gathered with later bytes while the peer delays its
// acknowledgement: every connection the server accepted has TCP_NODELAY.
TEST_F(LocalAPIServerTest, AcceptedSocketsSendWithoutDelay) {
    RawHttpClient client(port);
    client.send(request("GET", "/v1/status"));
    ASSERT_TRUE(client.readReply());
    int accepted = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage local{};
        socklen_t size = sizeof local;
        int listening = 0;
        socklen_t flagSize = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.ss_family != AF_INET) continue;
        if (ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port) != port) continue;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagSize) != 0 || listening) continue;
        int noDelay = 0;
        flagSize = sizeof noDelay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &flagSize), 0);
        EXPECT_NE(noDelay, 0) << "fd " << fd;
        ++accepted;
    }
    EXPECT_GE(accepted, 1);
}

TEST_F(LocalAPIServerTest, PeersOtherThan127001AreRefusedWhileRemoteIsOff) {
    // 127.0.0.2 is loopback too, but the gate names the exact addresses.
    RawHttpClient client(port, "127.0.0.1", "127.0.0.2");
    client.send(request("GET", "/v1/status"));
    const auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
    EXPECT_EQ(reply->body, R"({"error":"loopback only","ok":false})");
}

TEST_F(LocalAPIServerTest, RemotePeersNeedTheToken) {
    const auto address = RawHttpClient::machineIPv4Address();
    if (!address) GTEST_SKIP() << "no non-loopback address on this machine";
    // Loopback only: the listener is not reachable on the machine's address at all.
    EXPECT_THROW((RawHttpClient{port, *address}), std::system_error);

    startServer(true);
    const std::string host = "Host: " + *address + "\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"no token", "GET /v1/status HTTP/1.1\r\n" + host + "\r\n", 401},
        {"wrong token", "GET /v1/status?token=abc HTTP/1.1\r\n" + host + "\r\n", 401},
        {"bearer token", "GET /v1/status HTTP/1.1\r\n" + host + "Authorization: Bearer " + accessToken + "\r\n\r\n", 200},
        {"query token", "GET /v1/status?token=" + accessToken + " HTTP/1.1\r\n" + host + "\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpClient client(port, *address);
        client.send(c.bytes);
        const auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(reply->body, R"({"error":"token required","ok":false})");
            EXPECT_EQ(reply->header("www-authenticate"), "Bearer");
            // A peer without the token keeps no place.
            EXPECT_EQ(reply->header("connection"), "close");
            EXPECT_TRUE(client.waitForClose());
        }
    }
    // A page the server served over the LAN is one of its own origins.
    const std::string lanOrigin = "http://" + *address + ":" + std::to_string(port);
    RawHttpClient page(port, *address);
    page.send("POST /v1/tap HTTP/1.1\r\n" + host + "Origin: " + lanOrigin + "\r\nAuthorization: Bearer " + accessToken +
              "\r\nContent-Length: 2\r\n\r\n{}");
    const auto tap = page.readReply();
    ASSERT_TRUE(tap);
    EXPECT_EQ(tap->status, 200);
    EXPECT_EQ(tap->header("access-control-allow-origin"), lanOrigin);
    // Loopback peers still need none, over IPv4 and IPv6 alike.
    for (const char* loopback : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(loopback);
        RawHttpClient local(port, loopback);
        local.send(request("GET", "/v1/status"));
        const auto reply = local.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
}

// A peer that may not use the API is refused at the line that settles it: the rest of its
// header block is never waited for, nor read.
TEST_F(LocalAPIServerTest, ARefusalComesAtTheLineThatSettlesIt) {
    const auto address = RawHttpClient::machineIPv4Address();
    struct Case {
        const char* name;
        bool remote;
        bool fromTheMachinesAddress;
        std::string lines;  // the header block so far, without its empty line
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"another Host, loopback only", false, false, "GET /v1/status HTTP/1.1\r\nHost: evil.example\r\n", 403, "loopback only"},
        {"a HEAD of another Host", false, false, "HEAD /v1/status HTTP/1.1\r\nX-A: 1\r\nHost: evil.example\r\n", 403,
         "loopback only"},
        {"a foreign Origin", false, false, "POST /v1/tap HTTP/1.1\r\nOrigin: https://evil.example\r\n", 403,
         "origin not allowed"},
        {"another machine with a wrong token", true, true, "GET /v1/status HTTP/1.1\r\nAuthorization: Bearer nope\r\n", 401,
         "token required"},
        {"another Host, then no bearer token", true, false,
         "GET /v1/status?token=nope HTTP/1.1\r\nAuthorization: Basic abc\r\nHost: evil.example\r\n", 401, "token required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fromTheMachinesAddress && !address) continue;
        startServer(c.remote);
        RawHttpClient client(port, c.fromTheMachinesAddress ? *address : "127.0.0.1");
        client.send(c.lines);
        const bool head = c.lines.starts_with("HEAD");
        const auto reply = client.readReply(head);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (!head) {
            EXPECT_EQ(bodyOf(*reply), nlohmann::json({{"ok", false}, {"error", c.error}}));
        }
        EXPECT_EQ(reply->header("connection"), "close");
        EXPECT_TRUE(client.waitForClose());
    }
    // Lines that leave the question open wait for the rest: the token may still come.
    if (!address) return;
    startServer(true);
    RawHttpClient open(port, *address);
    open.send("GET /v1/status HTTP/1.1\r\nHost: " + *address + "\r\nX-Fill: " + std::string(1000, 'f') + "\r\n");
    EXPECT_TRUE(open.staysSilent(200ms));
    open.send("Authorization: Bearer " + accessToken + "\r\n\r\n");
    const auto reply = open.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// Places held by name, and the names of those given up to a newcomer, in order.
struct AdmissionRecord {
    explicit AdmissionRecord(LocalAPIAdmission::Limits limits) : admission(LocalAPIAdmission::create(limits)) {}
    bool admit(const std::string& name, const std::string& address, bool loopback = false) {
        LocalAPIAdmission::Occupant occupant;
        occupant.speaking = [this, name] { return speaking.contains(name); };
        occupant.evict = [this, name] { evicted.push_back(name); };
        auto place = admission->admit(address, loopback, std::move(occupant));
        if (place) held[name] = place;
        return place != nullptr;
    }
    LocalAPIAdmission::Place& operator[](const std::string& name) { return *held.at(name); }
    std::vector<std::string> takeEvicted() { return std::exchange(evicted, {}); }

    std::shared_ptr<LocalAPIAdmission> admission;
    std::map<std::string, std::shared_ptr<LocalAPIAdmission::Place>> held;
    std::vector<std::string> evicted;
    // Those whose peer's bytes wait unread.
    std::set<std::string> speaking;
};

using Names = std::vector<std::string>;

// A full share makes room for a newcomer: the address's own places for one more of it, then those
// without the token, then all; the one that gives way is the oldest of those without the token
// that have not sent a whole request.
TEST(LocalAPIAdmission, AFullShareGivesUpItsOldestWaitingPlace) {
    AdmissionRecord places({6, 3, 2});
    EXPECT_TRUE(places.admit("a1", "10.0.0.2"));
    EXPECT_TRUE(places.admit("a2", "10.0.0.2"));
    EXPECT_TRUE(places.admit("a3", "10.0.0.2"));
    EXPECT_EQ(places.takeEvicted(), Names{"a1"}) << "the address's own share";
    EXPECT_TRUE(places.admit("b1", "10.0.0.3"));
    EXPECT_TRUE(places.admit("c1", "10.0.0.4"));
    EXPECT_EQ(places.takeEvicted(), Names{"a2"}) << "the share of those without the token";
    EXPECT_TRUE(places.admit("l1", "127.0.0.1", true));
    EXPECT_TRUE(places.admit("l2", "::1", true));
    EXPECT_TRUE(places.admit("l3", "127.0.0.1", true));
    EXPECT_EQ(places.takeEvicted(), Names{});
    // All six are held: a loopback newcomer takes the place of one without the token, older
    // loopback ones stay.
    EXPECT_TRUE(places.admit("l4", "127.0.0.1", true));
    EXPECT_EQ(places.takeEvicted(), Names{"a3"});
    // A newcomer without the token takes only the place of another without it.
    EXPECT_TRUE(places.admit("d1", "10.0.0.5"));
    EXPECT_EQ(places.takeEvicted(), Names{"b1"});
    places["c1"].answering();
    places["d1"].answering();
    EXPECT_FALSE(places.admit("e1", "10.0.0.6")) << "no place without the token waits";
    EXPECT_EQ(places.takeEvicted(), Names{});
    // Loopback ones that have not sent a whole request go before those kept alive after a reply,
    // however long those have waited; of each, the oldest first.
    places["l1"].answering();
    places["l1"].awaitingRequest();
    EXPECT_TRUE(places.admit("l5", "127.0.0.1", true));
    EXPECT_TRUE(places.admit("l6", "127.0.0.1", true));
    EXPECT_TRUE(places.admit("l7", "127.0.0.1", true));
    EXPECT_TRUE(places.admit("l8", "127.0.0.1", true));
    EXPECT_EQ(places.takeEvicted(), (Names{"l2", "l3", "l4", "l5"}));
    for (const char* busy : {"l6", "l7", "l8"}) places[busy].answering();
    EXPECT_TRUE(places.admit("l9", "127.0.0.1", true));
    EXPECT_EQ(places.takeEvicted(), Names{"l1"}) << "the kept-alive one, once no other waits";
}

// Places busy with a request, or whose request is arriving, are never given up: with all of them
// busy a newcomer is refused, and a place given back (once, however often) or taken away is free again.
TEST(LocalAPIAdmission, BusyPlacesStayAndGivenBackOnesAreFree) {
    AdmissionRecord places({2, 2, 2});
    EXPECT_TRUE(places.admit("l1", "127.0.0.1", true));
    EXPECT_TRUE(places.admit("l2", "127.0.0.1", true));
    places["l1"].answering();
    places["l2"].answering();
    EXPECT_FALSE(places.admit("l3", "127.0.0.1", true));
    places["l2"].release();
    places["l2"].release();
    EXPECT_TRUE(places.admit("l3", "127.0.0.1", true));
    EXPECT_FALSE(places.admit("r1", "10.0.0.2")) << "l3 is trusted: only l3's own kind may take it";
    // One whose peer's bytes wait unread is speaking: it keeps its place too.
    places.speaking.insert("l3");
    EXPECT_FALSE(places.admit("l4", "127.0.0.1", true));
    places.speaking.clear();
    EXPECT_TRUE(places.admit("l4", "127.0.0.1", true));
    EXPECT_EQ(places.takeEvicted(), Names{"l3"});
    // A place taken away says so when its request comes after all, and is not freed twice.
    EXPECT_FALSE(places["l3"].answering());
    places["l3"].release();
    EXPECT_TRUE(places["l4"].answering());
    EXPECT_FALSE(places.admit("l5", "127.0.0.1", true));
}

// A connection that presents the token leaves those without it, and its address is trusted from
// then on: more of its connections than its share, in places that its kind keeps.
TEST(LocalAPIAdmission, TheTokenTrustsTheAddress) {
    AdmissionRecord places({6, 2, 1});
    EXPECT_TRUE(places.admit("a1", "10.0.0.2"));
    EXPECT_TRUE(places.admit("b1", "10.0.0.3"));
    places["a1"].prove();
    places["a1"].prove();
    EXPECT_TRUE(places.admit("c1", "10.0.0.4"));
    EXPECT_TRUE(places.admit("a2", "10.0.0.2"));
    EXPECT_TRUE(places.admit("a3", "10.0.0.2"));
    EXPECT_EQ(places.takeEvicted(), Names{});
    // Those without the token are full (b1, c1): one more gives way among them, not a trusted one.
    EXPECT_TRUE(places.admit("d1", "10.0.0.5"));
    EXPECT_EQ(places.takeEvicted(), Names{"b1"});
}

// With remote access on, another machine's connections without the token hold a few places at
// most, and each refusal ends its connection: loopback clients are served meanwhile.
TEST_F(LocalAPIServerTest, APeerWithoutTheTokenHoldsNoPlaceAnotherClientNeeds) {
    const auto address = RawHttpClient::machineIPv4Address();
    if (!address) GTEST_SKIP() << "no non-loopback address on this machine";
    connections = {6, 3, 2};
    startServer(true);
    const std::string host = "Host: " + *address + "\r\n";
    // Silent ones: each newcomer past two takes the place of the oldest, so the newest two stay.
    std::vector<std::unique_ptr<RawHttpClient>> remote;
    for (int i = 0; i < 6; ++i) remote.push_back(std::make_unique<RawHttpClient>(port, *address));
    int closed = 0;
    for (auto& client : remote) closed += client->waitForClose(300ms) ? 1 : 0;
    EXPECT_EQ(closed, 4);
    for (int i = 0; i < 4; ++i) {
        const auto reply = RawHttpClient::exchange(port, request("GET", "/v1/status"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    // Once they have gone, one more is let in, and its refusal ends it.
    remote.clear();
    std::optional<RawHttpClient::Reply> refusal;
    for (int attempt = 0; attempt < 100 && !refusal; ++attempt) {
        RawHttpClient client(port, *address);
        client.send("GET /v1/status HTTP/1.1\r\n" + host + "\r\n");
        refusal = client.readReply(false, 200ms);
        if (refusal) {
            EXPECT_TRUE(client.waitForClose());
        }
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 401);
    EXPECT_EQ(refusal->header("connection"), "close");
}

class LocalAPIServerFirstLineTest : public LocalAPIServerTest {
protected:
    void SetUp() override {
        limits.idle = 60s;
        limits.firstRequestLine = 200ms;
        connections.total = 2;
        startServer();
    }
};

// A connection that sends nothing holds its place only until the first request line is due; one
// that began its request has the whole idle limit.
TEST_F(LocalAPIServerFirstLineTest, ASilentConnectionLosesItsPlaceFirst) {
    RawHttpClient begun(port);
    begun.send("POST /v1/tap HTTP/1.1\r\n");
    RawHttpClient silent(port);
    EXPECT_TRUE(silent.waitForClose(10s));
    EXPECT_TRUE(begun.staysSilent(300ms));
    begun.send("Host: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
    const auto reply = begun.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The freed place serves another client.
    const auto status = RawHttpClient::exchange(port, request("GET", "/v1/status"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
}

// A ticket had with the token opens one GET of a remote peer, once; the token's own routes do not
// open with one.
TEST_F(LocalAPIServerTest, ATicketOpensOneRequestOfARemotePeer) {
    startServer(true);
    // A Host not of loopback stands for the remote peer: the token is required as it is of one.
    const std::string host = "Host: tessaray.example\r\n";
    const auto exchange = [&](const std::string& bytes) {
        const auto reply = RawHttpClient::exchange(port, bytes);
        EXPECT_TRUE(reply);
        return reply.value_or(RawHttpClient::Reply{});
    };
    const auto ticket = [&] {
        const auto reply = exchange("POST /v1/ticket HTTP/1.1\r\n" + host + "Authorization: Bearer " + accessToken +
                                    "\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(reply.status, 200);
        const auto body = bodyOf(reply);
        EXPECT_EQ(body["ok"], true);
        EXPECT_EQ(body["expiresInMs"], 30000);
        return body.value("ticket", std::string());
    };
    EXPECT_EQ(exchange("POST /v1/ticket HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n").status, 401);
    const std::string first = ticket();
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(exchange("GET /v1/status?ticket=" + first + " HTTP/1.1\r\n" + host + "\r\n").status, 200);
    EXPECT_EQ(exchange("GET /v1/status?ticket=" + first + " HTTP/1.1\r\n" + host + "\r\n").status, 401) << "spent";
    // A request that can carry the bearer header is not opened by a ticket.
    EXPECT_EQ(exchange("POST /v1/tap?ticket=" + ticket() + " HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}").status,
              401);
    EXPECT_TRUE(record->snapshot().empty());
}

class LocalAPIServerLimitsTest : public LocalAPIServerTest {
protected:
    void SetUp() override {
        limits.idle = 300ms;
        connections.total = 3;
        startServer();
    }
};

TEST_F(LocalAPIServerLimitsTest, ASlowClientIsClosedEvenWhileItTrickles) {
    RawHttpClient client(port);
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
        client.send("X");  // never a whole request
        closed = !client.staysSilent(25ms);
    }
    EXPECT_TRUE(closed || client.waitForClose(1s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(LocalAPIServerLimitsTest, AnIdleKeptAliveConnectionIsClosedButTheApplicationsTimeDoesNotCount) {
    record->gestureTime = 500ms;  // longer than the idle limit
    RawHttpClient client(port);
    client.send(request("POST", "/v1/tap"));
    const auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(client.waitForClose(2s));
}

class LocalAPIServerFullTest : public LocalAPIServerTest {
protected:
    void SetUp() override {
        connections.total = 3;
        startServer();
    }
};

// With every place busy with a request, a newcomer is closed at once; once they are kept alive
// between requests, a newcomer takes the place of one of them.
TEST_F(LocalAPIServerFullTest, ANewcomerIsRefusedOnlyWhileEveryPlaceIsBusy) {
    record->gestureTime = 2s;
    std::vector<std::unique_ptr<RawHttpClient>> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(std::make_unique<RawHttpClient>(port));
        open.back()->send(request("POST", "/v1/tap"));
    }
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         record->snapshot().size() < 3 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(record->snapshot().size(), 3u) << "the taps did not start";
    // Closed at once: one let in would stay until its first request line is due (10 s).
    RawHttpClient refused(port);
    EXPECT_TRUE(refused.waitForClose(5s));
    for (auto& client : open) ASSERT_TRUE(client->readReply(false, 10s));
    std::optional<RawHttpClient::Reply> reply;
    for (int attempt = 0; attempt < 100 && !reply; ++attempt) {
        RawHttpClient newcomer(port);
        newcomer.send(request("GET", "/v1/status"));
        reply = newcomer.readReply(false, 200ms);
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // One of the kept-alive ones gave its place.
    bool gaveWay = false;
    for (int round = 0; round < 200 && !gaveWay; ++round)
        gaveWay = std::any_of(open.begin(), open.end(), [](const auto& client) { return client->waitForClose(10ms); });
    EXPECT_TRUE(gaveWay);
}

TEST_F(LocalAPIServerTest, AStalledMainThreadDoesNotStopTheServerQueue) {
    std::atomic<bool> release{false};
    main.post([&] {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    // Clients that need the main thread wait for it; the server's own replies do not.
    std::vector<std::unique_ptr<RawHttpClient>> routed;
    for (int i = 0; i < 8; ++i) {
        routed.push_back(std::make_unique<RawHttpClient>(port));
        routed.back()->send(request("POST", "/v1/tap", "", R"({"x": 0.)" + std::to_string(i) + "}") +
                            request("GET", "/v1/status"));
    }
    const auto preflight = RawHttpClient::exchange(port, request("OPTIONS", "/v1/tap"));
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    EXPECT_TRUE(routed.front()->staysSilent(50ms));
    release = true;
    for (auto& client : routed) {
        const auto tap = client->readReply();
        const auto status = client->readReply();
        ASSERT_TRUE(tap && status);
        EXPECT_EQ(bodyOf(*tap)["action"], "tap");
        EXPECT_EQ(bodyOf(*status)["api"], "tessaray-local");
    }
    EXPECT_EQ(record->snapshot().size(), 8u);
}

// A body that takes long to read holds up neither the main thread nor the requests of others.
TEST_F(LocalAPIServerTest, BodiesAreReadOffTheMainThread) {
    readBodiesOnTheTestsQueue = true;
    startServer();
    std::atomic<bool> release{false};
    bodies.post([&] {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    RawHttpClient slow(port);
    slow.send(request("POST", "/v1/tap", "", R"({"x": 0.25, "y": 0.4})"));
    const auto status = RawHttpClient::exchange(port, request("GET", "/v1/status"));
    const auto home = RawHttpClient::exchange(port, request("POST", "/v1/home"));
    ASSERT_TRUE(status && home);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(bodyOf(*home)["action"], "home");
    EXPECT_TRUE(slow.staysSilent(100ms));
    EXPECT_EQ(record->snapshot(), std::vector<std::string>{"home"});
    release = true;
    const auto tap = slow.readReply();
    ASSERT_TRUE(tap);
    EXPECT_EQ(bodyOf(*tap), nlohmann::json({{"ok", true}, {"action", "tap"}, {"x", 0.25}, {"y", 0.4}}));
}

TEST_F(LocalAPIServerTest, StartRules) {
    const auto first = server->boundPort();
    server->start(0);  // the same port asked for while running: nothing changes
    EXPECT_EQ(server->boundPort(), first);
    const auto second = static_cast<std::uint16_t>(testing::freeLoopbackPort());
    server->start(second);  // another port: a new listener
    EXPECT_TRUE(server->isRunning());
    EXPECT_EQ(server->boundPort(), second);
    EXPECT_TRUE(RawHttpClient::exchange(second, request("GET", "/v1/status")));
    EXPECT_THROW(RawHttpClient{first}, std::system_error);

    // A port taken by someone else: logged, not running.
    LocalAPIServer other(options());
    other.start(second);
    EXPECT_FALSE(other.isRunning());
    EXPECT_EQ(other.port(), second);
    server->stop();
    EXPECT_FALSE(server->isRunning());
    EXPECT_THROW(RawHttpClient{second}, std::system_error);
}

}  // namespace
}  // namespace tessaray

namespace tessaray {
namespace {

TEST(LocalAPIServerVirtualClock, ATapIsAnsweredOnlyOnceItsGestureHasEnded) {
    VirtualClock clock;
    ManualExecutor main(clock);
    auto control = std::make_shared<testing::RecordingWorkflowControl>(clock);
    LocalAPIServer::Options options;
    options.mainExecutor = &main;
    // The shared step executor, with its fixed timing: reset, 40 ms, tap, 200 ms.
    options.phoneFactory = [control](std::shared_ptr<ControlClient>, TouchMap::Mode mode) {
        return std::make_unique<WorkflowLocalAPIPhone>(control, mode);
    };
    options.docsCandidates = std::vector<std::filesystem::path>{};
    LocalAPIServer server(std::move(options));
    auto client = testing::idleControlClient();
    server.slots().controlProvider = [client] { return client; };
    std::atomic<int> leases{0};
    server.slots().beginControlAction = [&] {
        ++leases;
        return true;
    };
    server.slots().endControlAction = [&] { --leases; };
    server.start(0);

    RawHttpClient peer(server.boundPort());
    peer.send(request("POST", "/v1/tap", "", R"({"x": 0.25, "y": 0.4})"));
    for (int i = 0; i < 2000 && control->calls().empty(); ++i) {
        main.runUntilIdle();
        std::this_thread::sleep_for(1ms);
    }
    const std::uint64_t start = clock.now();
    main.advance(40ms);
    const auto calls = control->calls();
    ASSERT_EQ(control->texts(), (std::vector<std::string>{"keyboardReset", "tap 16383 26214"}));
    EXPECT_EQ(calls[0].at, start);
    EXPECT_EQ(calls[1].at, start + 40'000'000);
    EXPECT_EQ(leases, 1);
    EXPECT_TRUE(peer.staysSilent(30ms));
    main.advance(199ms);
    EXPECT_TRUE(peer.staysSilent(30ms));
    EXPECT_EQ(leases, 1);
    main.advance(1ms);
    const auto reply = peer.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The lease went back before the reply was written.
    EXPECT_EQ(leases, 0);
}

}  // namespace
}  // namespace tessaray

#include <fstream>
#include <regex>
#include <sstream>

namespace tessaray {
namespace {

// Every curl example of docs/API.md that talks to $API, sent to a server with a phone and a frame.
TEST_F(LocalAPIServerTest, TheDocumentedExamplesWork) {
    testing::TempDir folder;
    const auto frame = folder.path() / "tessaray-live-frame.jpg";
    std::ofstream(frame) << "jpeg";
    server->slots().frameProvider = [&](std::int64_t, const std::string&) -> std::optional<std::string> {
        return frame.string();
    };
    server->slots().agentRunHandler = [](nlohmann::json) -> Task<LocalAPIReply> {
        co_return LocalAPIReply{202, {{"ok", true}, {"runId", "r1"}}};
    };
    std::ifstream file(std::string(TESSARAY_SOURCE_DIR) + "/docs/API.md");
    std::stringstream text;
    text << file.rdbuf();
    const std::regex example(R"re(curl -s (-X (\w+) )?(-o \S+ )?"?\$API([^ "']+)"?( -d '([^']*)')?)re");
    int examples = 0;
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, example)) continue;
        SCOPED_TRACE(line);
        ++examples;
        const std::string method = match[2].matched ? match[2].str() : "GET";
        const auto reply = RawHttpClient::exchange(port, request(method, match[4].str(), "", match[6].str()));
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->status == 200 || reply->status == 202) << reply->body;
    }
    EXPECT_GT(examples, 0);
}

}  // namespace
}  // namespace tessaray

#include <random>

namespace tessaray {
namespace {

// Garbage on many connections gets a reply or a close, never a crash, and the server goes on.
TEST_F(LocalAPIServerTest, RandomBytesNeverStopTheServer) {
    const std::string pieces[] = {"GET ", "POST ", "/v1/tap", "?a=%", "\r\n", "\r\n\r\n", "Content-Length: ",
                                  "-1", "7", "99999999999", "{\"x\":", "\xFF", ":", " ", "Upgrade: websocket"};
    server->webSocketHandoff = nullptr;  // a stream owner would keep its connections open
    std::mt19937 random(8);
    for (int round = 0; round < 200; ++round) {
        std::string bytes;
        const auto count = std::uniform_int_distribution<int>(1, 12)(random);
        for (int i = 0; i < count; ++i)
            bytes += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(random)];
        RawHttpClient client(port);
        client.send(bytes);
        client.shutdownSend();
        EXPECT_TRUE(client.waitForClose(2s)) << bytes;
    }
    const auto reply = RawHttpClient::exchange(port, request("GET", "/v1/status"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace tessaray

#include <sys/resource.h>
#include <unistd.h>

namespace tessaray {
namespace {

TEST_F(LocalAPIServerTest, DeeplyNestedBodiesGetAReplyAndTheServerStaysUp) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        int status;
        std::string error;  // empty: not checked
    };
    const std::string tooDeep = "body nested deeper than 128 levels";
    const Case cases[] = {
        {"a do object", "/v1/do", R"({"steps": [{"op": "wait", "ms": )" + nested(60000) + "}]}", 400, tooDeep},
        {"a tap body", "/v1/tap", nested(60000), 400, tooDeep},
        {"a top-level array", "/v1/do", R"([{"op": "tap", "x": )" + nested(60000) + "}]", 400, tooDeep},
        {"a do object just past the bound", "/v1/do", R"({"steps": [{"op": "tap", "note": )" + nested(126) + "}]}", 400,
         tooDeep},
        {"nesting within the bound", "/v1/do", R"({"steps": [{"op": "tap", "note": )" + nested(125) + "}]}", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = RawHttpClient::exchange(port, request("POST", c.path, "", c.body));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (!c.error.empty()) {
            EXPECT_EQ(bodyOf(*reply), nlohmann::json({{"ok", false}, {"error", c.error}}));
        }
        const auto status = RawHttpClient::exchange(port, request("GET", "/v1/status"));
        ASSERT_TRUE(status);
        EXPECT_EQ(status->status, 200);
    }
    EXPECT_EQ(record->snapshot(), std::vector<std::string>{"tap 0.5 0.5"});
}

TEST_F(LocalAPIServerTest, ConnectionCloseAndHTTP10EndTheConnectionAfterTheReply) {
    struct Case {
        const char* name;
        std::string bytes;
        bool closes;
    };
    const Case cases[] = {
        {"HTTP/1.0", "GET /v1/status HTTP/1.0\r\n\r\n", true},
        {"HTTP/1.0 asking to stay", "GET /v1/status HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
        {"Connection: close", "POST /v1/tap HTTP/1.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}", true},
        {"close among other options", "OPTIONS /v1/tap HTTP/1.1\r\nConnection: TE, close\r\n\r\n", true},
        {"the server's own page", "GET / HTTP/1.0\r\n\r\n", true},
        {"a refusal", "GET /v1/status HTTP/1.0\r\nHost: evil.example\r\n\r\n", true},
        {"HTTP/1.1", "GET /v1/status HTTP/1.1\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpClient client(port);
        client.send(c.bytes);
        const auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header("connection"), c.closes ? "close" : "keep-alive");
        if (c.closes) {
            EXPECT_TRUE(client.waitForClose(1s));
        } else {
            EXPECT_TRUE(client.staysSilent(200ms));
        }
    }
}

// The shared step executor on the real clock, so that a wait takes its time.
class LocalAPIServerHangUpTest : public LocalAPIServerTest {
protected:
    void SetUp() override {
        connections.total = 3;
        phoneFactory = [this](std::shared_ptr<ControlClient>, TouchMap::Mode mode) {
            return std::make_unique<WorkflowLocalAPIPhone>(control, mode);
        };
        startServer();
        server->slots().beginControlAction = [this] {
            ++leases;
            return true;
        };
        server->slots().endControlAction = [this] { --leases; };
    }
    bool eventually(const std::function<bool()>& condition) {
        for (int i = 0; i < 300; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return condition();
    }

    std::shared_ptr<testing::RecordingWorkflowControl> control =
        std::make_shared<testing::RecordingWorkflowControl>(SystemClock::shared());
    std::atomic<int> leases{0};
};

// A client that goes while its request runs ends that request, whether it only ends its sending
// side, closes (the plain FIN of a killed client's socket) or resets: a script stops before its
// next step, typing between two characters with no key left down, a swipe lifts its finger where
// it is, and the lease is given back. No reply comes.
TEST_F(LocalAPIServerHangUpTest, AClientThatGoesEndsItsRequest) {
    enum class Going { endsItsSendingSide, closes, resets };
    const std::pair<const char*, Going> goings[] = {
        {"ends its sending side", Going::endsItsSendingSide}, {"closes", Going::closes}, {"resets", Going::resets}};
    const auto swipeEnd = TouchMap::touchPoint(Point{0.5, 0.1}, TouchMap::Mode::portrait);
    struct Request {
        const char* name;
        std::string bytes;
        std::string running;  // the start of a call that shows the request runs
        std::function<void(const std::vector<std::string>& sent)> judge;
    };
    const Request requests[] = {
        {"a script", request("POST", "/v1/do", "", R"([{"op": "tap", "x": 0.25, "y": 0.4}, {"op": "wait", "ms": 20000},
                                                      {"op": "tap", "x": 0.75, "y": 0.6}])"),
         "tap ",
         [](const std::vector<std::string>& sent) {
             EXPECT_EQ(sent, (std::vector<std::string>{"keyboardReset", "tap 16383 26214"}));
         }},
        {"typing", request("POST", "/v1/type", "", nlohmann::json{{"text", std::string(300, 'a')}}.dump()), "down ",
         [](const std::vector<std::string>& sent) {
             const auto downs = std::count_if(sent.begin(), sent.end(), [](const auto& s) { return s.starts_with("down "); });
             const auto ups = std::count_if(sent.begin(), sent.end(), [](const auto& s) { return s.starts_with("up "); });
             EXPECT_LT(downs, 300);
             EXPECT_EQ(downs, ups);
             ASSERT_FALSE(sent.empty());
             EXPECT_TRUE(sent.back().starts_with("up ")) << sent.back();
         }},
        {"a swipe", request("POST", "/v1/swipe", "", R"({"x": 0.5, "y": 0.9, "y1": 0.1, "ms": 10000})"), "contact ",
         [&](const std::vector<std::string>& sent) {
             ASSERT_FALSE(sent.empty());
             EXPECT_TRUE(sent.back().starts_with("release ")) << sent.back();
             EXPECT_NE(sent.back(), "release " + std::to_string(swipeEnd.x) + " " + std::to_string(swipeEnd.y));
             EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& s) { return s.starts_with("release "); }), 1);
         }},
    };
    for (const auto& [goingName, going] : goings) {
        for (const auto& r : requests) {
            SCOPED_TRACE(std::string(r.name) + ", a client that " + goingName);
            control->clear();
            auto client = std::make_unique<RawHttpClient>(port);
            client->send(r.bytes);
            ASSERT_TRUE(eventually([&] {
                const auto sent = control->texts();
                return std::any_of(sent.begin(), sent.end(), [&](const auto& s) { return s.starts_with(r.running); });
            }));
            switch (going) {
            case Going::endsItsSendingSide: client->shutdownSend(); break;
            case Going::closes: client.reset(); break;
            case Going::resets: client->reset(); break;
            }
            EXPECT_TRUE(eventually([&] { return leases == 0; }));
            if (going == Going::endsItsSendingSide) {
                EXPECT_FALSE(client->readReply(false, 1000ms));
                EXPECT_TRUE(client->waitForClose());
            }
            r.judge(control->texts());
        }
    }
}

TEST_F(LocalAPIServerHangUpTest, AClientThatHangsUpGivesBackItsLeaseAndItsPlace) {
    const std::pair<const char*, std::string> cases[] = {
        {"a wait", request("POST", "/v1/wait", "", R"({"ms": 20000})")},
        {"a script of waits", request("POST", "/v1/do", "", R"([{"op": "wait", "ms": 20000}, {"op": "tap"}])")},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // As many as the server takes, each gone once its request runs.
        for (std::size_t i = 0; i < connections.total; ++i) {
            {
                RawHttpClient client(port);
                client.send(bytes);
                ASSERT_TRUE(eventually([&] { return leases == 1; }));
                client.reset();
            }
            EXPECT_TRUE(eventually([&] { return leases == 0; }));
        }
        std::optional<RawHttpClient::Reply> reply;
        for (int attempt = 0; attempt < 100 && !reply; ++attempt) {
            RawHttpClient again(port);
            again.send(request("GET", "/v1/status"));
            reply = again.readReply(false, 100ms);
        }
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    // The script ended before its tap.
    EXPECT_TRUE(control->texts().empty());
}

TEST_F(LocalAPIServerTest, AcceptingGoesOnAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime checks memory through a pipe of its own, which a process out of
    // descriptors cannot make: its checks would fail, not the server.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Take every descriptor but one, which the client's socket gets: the server cannot accept it.
    rlim_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    rlimit low = saved;
    low.rlim_cur = open + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) filler.push_back(fd);
    ASSERT_FALSE(filler.empty());
    ::close(filler.back());
    filler.pop_back();
    std::optional<RawHttpClient> client;
    client.emplace(port);
    client->send(request("GET", "/v1/status"));
    std::this_thread::sleep_for(300ms);
    for (const int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const auto reply = client->readReply(false, 3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace tessaray
