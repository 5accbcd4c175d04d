/*
 * Drives a ServiceConnection against a scripted peer over a socket pair. The peer runs on a thread
 * of its own with blocking calls, while the client side runs on the test's thread whenever runTask
 * drives the io_context. The cases cover matching replies to requests, turning failure replies
 * into typed errors, frames that break the format, and what waiting and later calls see once
 * either side goes away. Scripts often finish by waiting for the client to hang up, so the client
 * must close before the peer thread is joined.
 */
#include "service_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <thread>

#include "device_services.h"
#include "scripted_peer.h"
#include "test_support.h"

namespace tessaray_engine::device_services {
namespace {

using asio::awaitable;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::errorOf;
using testing::PeerSocket;
using testing::runTask;
using testing::sleepFor;

constexpr const char* serviceName = "com.example.service";

// Serves the greeting, which must come first with id 1. The EXPECT lines run on the peer's thread;
// a failed one is recorded and the script carries on.
void answerHello(PeerSocket& peer) {
  const json hello = peer.readFrame();
  EXPECT_EQ(hello["op"], "hello");
  EXPECT_EQ(hello["id"], 1);
  EXPECT_EQ(hello["protocol"], 1);
  peer.writeFrame({{"id", 1}, {"ok", true}, {"result", {{"protocol", 1}, {"service", serviceName}}}});
}

json reply(const json& request, json result = json::object()) {
  return {{"id", request["id"]}, {"ok", true}, {"result", std::move(result)}};
}

// How a request failed, and whether as one the phone may have acted on: it went out whole, and the
// connection ended before its answer.
struct RequestFailure {
  std::error_code code;
  bool unanswered = false;
  friend bool operator==(const RequestFailure&, const RequestFailure&) = default;
};
std::ostream& operator<<(std::ostream& out, const RequestFailure& failure) {
  return out << failure.code.message() << (failure.unanswered ? ", unanswered" : "");
}
// Turns the outcome into a value, so it can be compared and joined with && without an exception
// cancelling the other side. The unanswered case is caught first because a handler for
// std::system_error would also take types derived from it. Success gives an empty code.
awaitable<RequestFailure> failureOf(awaitable<json> request) {
  try {
    co_await std::move(request);
  } catch (const RequestUnanswered& error) {
    co_return RequestFailure{error.code(), true};
  } catch (const std::system_error& error) {
    co_return RequestFailure{error.code(), false};
  }
  co_return RequestFailure{};
}

// A connection whose far side runs script on a thread of its own.
class ServiceConnectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<ServiceConnection> connect(std::function<void(PeerSocket&)> script) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    ServiceConnection::Socket socket(io);
    // fds[0] now belongs to the client's socket and fds[1] to the PeerSocket in the thread, each
    // closed by its owner.
    socket.assign(asio::local::stream_protocol(), fds[0]);
    peer_ = std::thread([fd = fds[1], script = std::move(script)] {
      PeerSocket peer(fd);
      try {
        answerHello(peer);
        script(peer);
      } catch (const std::exception& error) {
        // An exception that left the thread function would end the whole test program, so it is
        // reported as a failure here.
        ADD_FAILURE() << "peer: " << error.what();
      }
    });
    return runTask(io, ServiceConnection::open(std::move(socket), serviceName));
  }

  void TearDown() override {
    // Destroying a thread that is still joinable ends the program. BadFramesEndTheConnection joins
    // its own threads, hence the check.
    if (peer_.joinable()) peer_.join();
  }

  asio::io_context io;
  std::thread peer_;
};

TEST_F(ServiceConnectionTest, RepliesAreMatchedByIdAndEventsAreQueued) {
  auto connection = connect([](PeerSocket& peer) {
    const json first = peer.readFrame();
    const json second = peer.readFrame();
    EXPECT_EQ(first["op"], "first");
    EXPECT_EQ(first["value"], 1);
    // Answered in reverse, so a client that paired replies by order would mix them up.
    peer.writeFrame(reply(second, {{"answer", "second"}}));
    peer.writeFrame({{"event", "tick"}, {"data", {{"n", 1}}}});
    peer.writeFrame({{"id", 999}, {"ok", true}, {"result", json::object()}});  // nobody asked
    peer.writeFrame(reply(first, {{"answer", "first"}}));
    EXPECT_TRUE(peer.atEnd());
  });
  const auto [first, second] = runTask(io, [&]() -> awaitable<std::tuple<json, json>> {
    const json one{{"value", 1}}, two{{"value", 2}};
    // Both requests must be outstanding together: the peer reads two frames before it answers
    // either.
    co_return co_await (connection->request("first", one) && connection->request("second", two));
  }());
  EXPECT_EQ(first["answer"], "first");
  EXPECT_EQ(second["answer"], "second");
  EXPECT_EQ(runTask(io, connection->nextEvent())["data"]["n"], 1);
  connection->close();
}

TEST_F(ServiceConnectionTest, FailureRepliesBecomeDeviceServicesErrors) {
  struct Case {
    json error;
    DeviceServicesErrorKind kind;
    std::string description;
  };
  // Two of these codes have kinds of their own and the other two become refused. The description
  // is the message, or the code when there is no message, as in the last case.
  const std::vector<Case> cases{
      {{{"code", "unknown_device"}, {"message", "no such phone"}},
       DeviceServicesErrorKind::deviceNotFound,
       "no such phone"},
      {{{"code", "keyboard_unavailable"}, {"message", "later"}}, DeviceServicesErrorKind::serviceUnavailable, "later"},
      {{{"code", "bad_request"}, {"message", "x is missing"}}, DeviceServicesErrorKind::refused, "x is missing"},
      {{{"code", "injected_failure"}}, DeviceServicesErrorKind::refused, "injected_failure"},
  };
  auto connection = connect([&](PeerSocket& peer) {
    for (const Case& c : cases) {
      const json request = peer.readFrame();
      peer.writeFrame({{"id", request["id"]}, {"ok", false}, {"error", c.error}});
    }
    const json request = peer.readFrame();
    peer.writeFrame({{"id", request["id"]}, {"result", json::object()}});  // no "ok"
    EXPECT_TRUE(peer.atEnd());
  });
  for (const Case& c : cases) {
    try {
      runTask(io, connection->request("op", json::object()));
      ADD_FAILURE() << c.description;
    } catch (const DeviceServicesError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.description(), c.description);
    }
  }
  try {
    runTask(io, connection->request("op", json::object()));
    ADD_FAILURE();
  } catch (const DeviceServicesError& error) {
    EXPECT_EQ(error.kind(), DeviceServicesErrorKind::badReply);
  }
  connection->close();
}

TEST_F(ServiceConnectionTest, BadFramesEndTheConnection) {
  struct Case {
    const char* name;
    std::function<void(PeerSocket&)> send;
  };
  // The oversized frame announces serviceFrameLimit + 1 bytes but sends two, so the client must
  // judge it by the length alone. The [] frame is valid JSON and fails for not being an object.
  const std::vector<Case> cases{
      {"empty frame", [](PeerSocket& peer) { peer.writeRawFrame(0, ""); }},
      {"frame above the limit", [](PeerSocket& peer) { peer.writeRawFrame(serviceFrameLimit + 1, "{}"); }},
      {"not JSON", [](PeerSocket& peer) { peer.writeRawFrame(5, "{nope"); }},
      {"not an object", [](PeerSocket& peer) { peer.writeRawFrame(2, "[]"); }},
      {"nested too deeply",
       [](PeerSocket& peer) {
         const std::string deep = std::string(100, '[') + std::string(100, ']');
         peer.writeRawFrame(static_cast<std::uint32_t>(deep.size()), deep);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = connect([&](PeerSocket& peer) {
      peer.readFrame();
      c.send(peer);
      EXPECT_TRUE(peer.atEnd());  // the client hung up
    });
    // The first call meets the bad frame itself and the second finds a connection that has already
    // failed; both must report the same error.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        runTask(io, connection->request("op", json::object()));
        ADD_FAILURE();
      } catch (const DeviceServicesError& error) {
        EXPECT_EQ(error.kind(), DeviceServicesErrorKind::badReply);
      }
    }
    EXPECT_THROW(runTask(io, connection->nextEvent()), DeviceServicesError);
    connection->close();
    // The next round assigns a new thread to peer_, which would end the program if the old one
    // were still joinable.
    peer_.join();
  }
}

TEST_F(ServiceConnectionTest, PeerThatGoesAwayGivesEndOfFileThenBrokenPipe) {
  auto connection = connect([](PeerSocket& peer) {
    peer.readFrame();
    peer.writeFrame({{"event", "last"}, {"data", json::object()}});
    peer.close();
  });
  // The peer read the first request before it went: it may have acted on it. The later ones never
  // reached it.
  EXPECT_EQ(runTask(io, failureOf(connection->request("op", json::object()))), (RequestFailure{asio::error::eof, true}));
  // An event received before the end is still handed out; the end shows after the queue is empty.
  EXPECT_EQ(runTask(io, connection->nextEvent())["event"], "last");
  EXPECT_EQ(runTask(io, errorOf(connection->nextEvent())), asio::error::eof);
  // This one is not marked unanswered: the caller can tell that the phone never acted on it.
  EXPECT_EQ(runTask(io, failureOf(connection->request("op", json::object()))),
            (RequestFailure{asio::error::broken_pipe, false}));
  connection->close();
  EXPECT_EQ(runTask(io, failureOf(connection->request("op", json::object()))),
            (RequestFailure{asio::error::bad_descriptor, false}));
}

TEST_F(ServiceConnectionTest, AbandonedRequestsLateReplyIsIgnored) {
  auto connection = connect([](PeerSocket& peer) {
    const json slow = peer.readFrame();
    const json next = peer.readFrame();
    peer.writeFrame(reply(slow, {{"answer", "late"}}));
    peer.writeFrame(reply(next, {{"answer", "next"}}));
    EXPECT_TRUE(peer.atEnd());
  });
  const std::size_t winner = runTask(io, [&]() -> awaitable<std::size_t> {
    // When the sleep wins, || cancels the request and the index is 1. The peer holds its late
    // reply until it has read the next request, so that reply arrives while the next one is
    // waiting.
    co_return (co_await (connection->request("slow", json::object()) || sleepFor(20ms))).index();
  }());
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(runTask(io, connection->request("next", json::object()))["answer"], "next");
  connection->close();
}

TEST_F(ServiceConnectionTest, CloseEndsWaitingCallsWithOperationAborted) {
  auto connection = connect([](PeerSocket& peer) {
    peer.readFrame();
    EXPECT_TRUE(peer.atEnd());
  });
  const auto [request, event] = runTask(io, [&]() -> awaitable<std::tuple<RequestFailure, std::error_code>> {
    auto closeSoon = [&]() -> awaitable<void> {
      co_await sleepFor(10ms);
      connection->close();
    };
    // The two waits and the timed close run together. The 10 ms give the request time to go out to
    // the peer, which expects a frame before the end.
    co_return co_await (failureOf(connection->request("op", json::object())) &&
                        (errorOf(connection->nextEvent()) && closeSoon()));
  }());
  // Written before the close: the phone may have taken it.
  EXPECT_EQ(request, (RequestFailure{asio::error::operation_aborted, true}));
  EXPECT_EQ(event, asio::error::operation_aborted);
}

TEST(ServiceConnectionGreetingTest, WrongServiceIsRefused) {
  asio::io_context io;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ServiceConnection::Socket socket(io);
  socket.assign(asio::local::stream_protocol(), fds[0]);
  std::thread peerThread([fd = fds[1]] {
    PeerSocket peer(fd);
    const json hello = peer.readFrame();
    // Id, ok and protocol are right, so the service name alone makes the client refuse. The
    // fixture is not used because its peer gives the expected name.
    peer.writeFrame({{"id", hello["id"]}, {"ok", true}, {"result", {{"protocol", 1}, {"service", "tunnel"}}}});
    EXPECT_TRUE(peer.atEnd());
  });
  try {
    runTask(io, ServiceConnection::open(std::move(socket), serviceName));
    ADD_FAILURE();
  } catch (const DeviceServicesError& error) {
    EXPECT_EQ(error.kind(), DeviceServicesErrorKind::badReply);
  }
  peerThread.join();
}

}  // namespace
}  // namespace tessaray_engine::device_services
