// The control API's HTTP server alone, on a real loopback socket, with a recording handler.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>

#include "EngineTestSupport.h"
#include "control_http.h"
#include "engine_log.h"

namespace tessaray_engine {
namespace {

using namespace std::chrono_literals;
using testing::httpExchange;
using testing::IoThread;
using testing::replyBytes;

// The reason phrase is a fixed "OK" whatever the status, so a 404 goes out as "404 OK" and clients
// must read the number. The two characters in the length check below are the UTF-8 form of a
// single letter, which tells a count of bytes (2) from a count of letters (1).
TEST(HttpReplyBytes, EveryStatusSaysOk) {
  EXPECT_EQ(httpReplyBytes({404, R"({"error": "not found"})"}),
            "HTTP/1.1 404 OK\r\nContent-Type: application/json\r\nContent-Length: 22\r\nConnection: close\r\n\r\n"
            R"({"error": "not found"})");
  // The length counts bytes.
  EXPECT_EQ(httpReplyBytes({200, "\xc3\xa9"}).find("Content-Length: 2\r\n") != std::string::npos, true);
}

TEST(HttpHost, OnlyLoopbackNamesWithAnOptionalPort) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},      {"127.0.0.1:8091", true}, {"localhost", true},       {"LocalHost:80", true},
      {"[::1]", true},          {"[::1]:8091", true},     {"127.0.0.2", false},      {"evil.example", false},
      {"evil.example:8091", false}, {"localhost.", false}, {"localhost:", false},     {"localhost:80x", false},
      {"::1", false},           {"[::1", false},          {"[::2]:80", false},       {"127.0.0.1:80:80", false},
      {"", false},              {"0.0.0.0", false},       {"localhost.evil.example", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(isLoopbackHost(host), loopback) << host;
}

// The server on its own thread with a handler that records each request and answers 200 with
// the request's path; "/fail" throws, "/slow" waits for slowFor.
class ControlHttpTest : public ::testing::Test {
 protected:
  // Call this once, before anything uses port. The limits come by value because the fixture adds
  // its own entry to them.
  void startServer(HttpLimits limits = {}) {
    // Replaces whatever path limits the caller gave, so "/small" takes at most 10 body bytes in
    // every test that uses startServer.
    limits.pathBodyLimits = {{"/small", 10}};
    server.emplace(io.executor(), [this](HttpRequest request) { return handle(std::move(request)); }, limits);
    // listen and start run on the io thread, like all other use of the server here. call() blocks
    // until the work is done, so capturing by reference is sound.
    io.call([&] {
      server->listen(0);
      server->start();
    });
    // listen(0) lets the system pick a free port, so the number is known only after listening.
    port = io.call([&] { return server->port(); });
  }

  // stop() is awaited before the server is destroyed, so that no connection still runs the
  // handler, which uses this fixture's members. A test that never called startServer leaves the
  // optional empty and skips both steps. After a test that stopped the server itself, stop() runs
  // a second time here.
  void TearDown() override {
    if (server) {
      io.await<void>([&] { return server->stop(); });
      io.call([&] { server.reset(); });
    }
  }

  // The request is taken by value, so it lives in the coroutine's frame and request.path stays
  // valid across the timer wait.
  asio::awaitable<HttpReply> handle(HttpRequest request) {
    {
      // The inner block releases the mutex before any co_await. Held across the wait, it would
      // block seen() on the test thread for as long as the slow route sleeps.
      std::lock_guard lock(mutex);
      // Recorded before the path is looked at, so a request whose handler throws or is still
      // waiting already shows in seen(). Tests rely on this to know that a request has arrived.
      requests.push_back(request);
    }
    if (request.path == "/fail") throw std::runtime_error("route failed");
    if (request.path == "/slow") {
      asio::steady_timer timer(co_await asio::this_coro::executor, slowFor.load());
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return HttpReply{200, request.path};
  }

  // Answers a copy made under the lock, because the io thread may append while the test thread
  // looks at the result.
  std::vector<HttpRequest> seen() {
    std::lock_guard lock(mutex);
    return requests;
  }

  IoThread io;
  // Declared after io and so destroyed before it; the mutex and the list below go earlier still,
  // which is why TearDown has to end the connections first.
  std::optional<ControlHttpServer> server;
  std::uint16_t port = 0;
  // Set by the test thread before the request that reads it is sent.
  std::atomic<std::chrono::milliseconds> slowFor{std::chrono::milliseconds(0)};
  std::mutex mutex;
  std::vector<HttpRequest> requests;
};

// One request packs several parsing rules: repeated spaces between the words are skipped, the
// query stays in target but not in path, and a line without a colon is dropped. Header names are
// trimmed and lowercased, values are split off at the first colon only, and of two headers with
// the same name the later one wins.
TEST_F(ControlHttpTest, ReadsTheRequestLineHeadersAndBody) {
  startServer();
  const std::string reply = httpExchange(port,
                                     "POST  /touch?x=1&y=2  HTTP/1.1\r\n"
                                     "Host: 127.0.0.1:8091\r\n"
                                     "X-Thing :  first \r\n"
                                     "no colon here\r\n"
                                     "x-thing: second: with colon\r\n"
                                     "Content-Length: 5\r\n"
                                     "\r\n"
                                     "hello");
  EXPECT_EQ(reply, replyBytes(200, "/touch"));
  const std::vector<HttpRequest> got = seen();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/touch?x=1&y=2");
  EXPECT_EQ(got[0].path, "/touch");
  EXPECT_EQ(got[0].body, "hello");
  EXPECT_THAT(got[0].headers, ::testing::UnorderedElementsAre(::testing::Pair("host", "127.0.0.1:8091"),
                                                              ::testing::Pair("x-thing", "second: with colon"),
                                                              ::testing::Pair("content-length", "5")));
}

TEST_F(ControlHttpTest, LineFeedsAloneAndTheEndOfInputEndTheHeaders) {
  startServer();
  EXPECT_EQ(httpExchange(port, "GET /status HTTP/1.0\nHost: localhost\n\n"), replyBytes(200, "/status"));
  // The client closes its side after the headers, without a blank line.
  testing::ClientSocket socket = testing::ClientSocket::tcp(port);
  socket.send("GET /status HTTP/1.1\r\nHost: localhost");
  // Closing only the write side gives the server its end of input while the reply can still come
  // back. The unfinished Host line counts as a complete header.
  socket.shutdownWrite();
  EXPECT_EQ(socket.readToEnd(), replyBytes(200, "/status"));
  // A negative length reads no body; what follows the headers is not read.
  EXPECT_EQ(httpExchange(port, "POST /neg HTTP/1.1\r\nContent-Length: -3\r\n\r\n"), replyBytes(200, "/neg"));
  EXPECT_EQ(seen().back().body, "");
}

// In each case the connection must close with no bytes at all, not with an error status. The
// handler's exception is treated the same way as a malformed request.
TEST_F(ControlHttpTest, WhatIsNoRequestOrFailsIsClosedWithoutAReply) {
  startServer();
  const char* cases[] = {
      "",                                                          // end of input at once
      "GET\r\n\r\n",                                               // one word
      "   \r\n\r\n",                                               // no word
      "POST /touch HTTP/1.1\r\nContent-Length: twelve\r\n\r\n",    // length not an integer
      "POST /touch HTTP/1.1\r\nContent-Length: 1.5\r\n\r\n",       // nor this
      "POST /touch HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort",   // body cut short
      "POST /fail HTTP/1.1\r\nContent-Length: 0\r\n\r\n",          // the handler fails
  };
  for (const char* request : cases) {
    testing::ClientSocket socket = testing::ClientSocket::tcp(port);
    socket.send(request);
    // Without the half close, the empty and the cut-off requests would look like a slow client,
    // and the server would go on waiting for the rest.
    socket.shutdownWrite();
    // readToEnd answers an empty optional on a timeout, which does not equal "", so this also
    // proves that the server closed the connection.
    EXPECT_EQ(socket.readToEnd(), "") << request;
  }
  EXPECT_EQ(seen().size(), 1u);  // only /fail reached the handler
}

// Both limits are inclusive totals, and going over them closes the connection without a reply,
// unlike the 413 of a path with a limit of its own.
TEST_F(ControlHttpTest, HeadersAndBodiesAreBounded) {
  HttpLimits limits;
  limits.headerBytes = 200;
  limits.bodyBytes = 100;
  startServer(limits);
  const std::string filler(150, 'a');
  // 22 bytes of request line, 110 of header and 4 of line ends make 136, within the 200 allowed.
  EXPECT_EQ(httpExchange(port, "GET /status HTTP/1.1\r\nX-Filler: " + filler.substr(0, 100) + "\r\n\r\n"),
            replyBytes(200, "/status"));
  // Each line alone is shorter than 200 bytes, but together they come to 346, so the limit has to
  // cover the sum of the lines.
  EXPECT_EQ(httpExchange(port, "GET /status HTTP/1.1\r\nX-Filler: " + filler + "\r\nX-More: " + filler + "\r\n\r\n"), "");
  // Here the request line alone passes the limit, before any header is seen.
  EXPECT_EQ(httpExchange(port, "GET /" + std::string(300, 'p') + " HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(httpExchange(port, "POST /b HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b')),
            replyBytes(200, "/b"));
  EXPECT_EQ(httpExchange(port, "POST /b HTTP/1.1\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b')), "");
  // The length does not fit in 64 bits. It must be refused and not wrap round to a small number
  // that would be accepted.
  EXPECT_EQ(httpExchange(port, "POST /b HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"), "");
}

// The time covers the whole request: the first client stalls inside the request line, the second
// after two of its four body bytes.
TEST_F(ControlHttpTest, ARequestNotReadInTimeIsClosed) {
  HttpLimits limits;
  limits.requestTime = 300ms;
  startServer(limits);
  for (const char* partial : {"GET /status HT", "POST /b HTTP/1.1\r\nContent-Length: 4\r\n\r\nab"}) {
    testing::ClientSocket socket = testing::ClientSocket::tcp(port);
    socket.send(partial);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(socket.readToEnd(5s), "") << partial;
    // The lower bound stays under the 300 ms limit because the server's clock may start before
    // this one, which is read only after the send.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
  EXPECT_TRUE(seen().empty());
}

// An Origin header is refused whatever its value, even when it names this very server or is
// "null". Without one, a Host that is present must be a loopback name.
TEST_F(ControlHttpTest, BrowserRequestsAreForbidden) {
  startServer();
  const std::string forbidden = replyBytes(403, R"({"error": "forbidden"})");
  EXPECT_EQ(httpExchange(port, "GET /status HTTP/1.1\r\nHost: 127.0.0.1:8091\r\nOrigin: http://127.0.0.1:8091\r\n\r\n"),
            forbidden);
  EXPECT_EQ(httpExchange(port, "GET /status HTTP/1.1\r\nOrigin: null\r\n\r\n"), forbidden);
  EXPECT_EQ(httpExchange(port, "GET /status HTTP/1.1\r\nHost: rebound.example:8091\r\n\r\n"), forbidden);
  // A forbidden request's body is read first, so the reply is not lost to a reset.
  EXPECT_EQ(httpExchange(port, "POST /touch HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 3000\r\n\r\n" +
                               std::string(3000, 'x')),
            forbidden);
  EXPECT_TRUE(seen().empty());
  // No Host at all is a local tool's request.
  EXPECT_EQ(httpExchange(port, "GET /status HTTP/1.0\r\n\r\n"), replyBytes(200, "/status"));
}

TEST_F(ControlHttpTest, APathWithASmallerLimitAnswers413AfterDiscardingTheBody) {
  HttpLimits limits;
  limits.discardTime = 300ms;
  startServer(limits);
  const std::string tooLarge =
      replyBytes(413, R"({"ok": false, "error": {"code": "request_too_large", "message": "request body exceeds 10 bytes"}})");
  // The whole body sent: read and dropped, then the reply.
  EXPECT_EQ(httpExchange(port, "POST /small HTTP/1.1\r\nContent-Length: 11\r\n\r\n" + std::string(11, 'x')), tooLarge);
  // The limit is looked up by path, so neither the query nor the method gets round it.
  EXPECT_EQ(httpExchange(port, "GET /small?q HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x')),
            tooLarge);
  // No body follows: the reply comes after the short wait.
  const auto start = std::chrono::steady_clock::now();
  // httpExchange keeps its write side open, so the server sees no end of input and answers only
  // when discardTime has run out.
  EXPECT_EQ(httpExchange(port, "POST /small HTTP/1.1\r\nContent-Length: 5000\r\n\r\n"), tooLarge);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // Within the limit the request goes on.
  EXPECT_EQ(httpExchange(port, "POST /small HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789"), replyBytes(200, "/small"));
  // The refused requests never reached the handler; the single entry is the ten-byte body, exactly
  // at the limit.
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(ControlHttpTest, EachConnectionIsATaskOfItsOwn) {
  startServer();
  // Long enough that only a server answering one connection at a time keeps the status waiting
  // for it.
  slowFor = 3s;
  testing::ClientSocket slow = testing::ClientSocket::tcp(port);
  slow.send("POST /slow HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  // Answered while the slow one waits.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(httpExchange(port, "GET /status HTTP/1.1\r\n\r\n"), replyBytes(200, "/status"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, slowFor.load());
  // readToEnd waits up to 10 s by default, enough for the 3 s the handler sleeps. The slow reply
  // must still arrive whole after the other connection has ended.
  EXPECT_EQ(slow.readToEnd(), replyBytes(200, "/slow"));
}

// Stopping must end a connection in either state: idle is still sending its request line, busy is
// inside the handler. Waiting for seen() to fill makes sure the handler has been entered before
// stop() is called.
TEST_F(ControlHttpTest, StopEndsConnectionsStillOpen) {
  startServer();
  slowFor = std::chrono::milliseconds(std::chrono::hours(1));
  testing::ClientSocket idle = testing::ClientSocket::tcp(port);
  idle.send("GET /sta");
  testing::ClientSocket busy = testing::ClientSocket::tcp(port);
  busy.send("POST /slow HTTP/1.1\r\n\r\n");
  while (seen().empty()) std::this_thread::sleep_for(5ms);
  const auto start = std::chrono::steady_clock::now();
  io.await<void>([&] { return server->stop(); });
  // The handler's timer has an hour to run, so a stop() that waited for it instead of cancelling
  // it could not meet this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(idle.readToEnd(), "");
  EXPECT_EQ(busy.readToEnd(), "");
  // The listening socket is closed as well, so a new connection is refused and tcp() throws.
  EXPECT_THROW(testing::ClientSocket::tcp(port), std::runtime_error);
}

TEST_F(ControlHttpTest, ATakenPortFallsBackToOneTheSystemChooses) {
  // The acceptor is bound and listening once constructed, so its port stays taken until
  // holder.close().
  asio::ip::tcp::acceptor holder(io.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t taken = holder.local_endpoint().port();
  ControlHttpServer other(io.executor(), [this](HttpRequest request) { return handle(std::move(request)); });
  // listen answers true when it had to fall back to another port and false when it got the one
  // asked for.
  EXPECT_TRUE(io.call([&] { return other.listen(taken); }));
  const std::uint16_t chosen = io.call([&] { return other.port(); });
  EXPECT_NE(chosen, taken);
  EXPECT_NE(chosen, 0);
  io.call([&] { other.start(); });
  EXPECT_EQ(httpExchange(chosen, "GET /status HTTP/1.1\r\n\r\n"), replyBytes(200, "/status"));
  // These servers are locals that TearDown does not know about, so each is stopped here, before it
  // goes out of scope.
  io.await<void>([&] { return other.stop(); });
  // A free port is taken as asked.
  ControlHttpServer third(io.executor(), [this](HttpRequest request) { return handle(std::move(request)); });
  holder.close();
  EXPECT_FALSE(io.call([&] { return third.listen(taken); }));
  EXPECT_EQ(io.call([&] { return third.port(); }), taken);
  io.call([&] { third.start(); });
  io.await<void>([&] { return third.stop(); });
}

}  // namespace
}  // namespace tessaray_engine
