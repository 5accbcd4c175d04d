/*
 * Runs the bounded loader against a local fake HTTP endpoint and checks what a caller gets: a
 * whole response, a size error, a transport error or a cancellation. A test queues a reply, often
 * with a stall that holds it at a chosen point, then spawns the load on a serial queue and blocks
 * for the result. A stalled reply proves that the client acted by itself, because the endpoint
 * would not have gone on; waitForAbort then confirms that the connection was dropped. A reply has
 * to be queued before the request that is to receive it.
 */
#include "TessarayApp/Providers/BoundedURLSessionDataLoader.h"

#include "Support/Clock.h"
#include "TestSupport/FakeChatEndpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using testing::FakeChatEndpoint;
using Reply = FakeChatEndpoint::Reply;
using Framing = Reply::Framing;
using Route = FakeChatEndpoint::Route;

// 65536 bytes, the default limit of the helpers below; small enough to send in full with each
// framing.
constexpr std::int64_t cap = 64 * 1024;

class LoaderTest : public ::testing::Test {
protected:
    HttpRequest get() {
        HttpRequest request;
        request.url = endpoint.baseURL() + "/models";
        // A client that waits for a body it should have refused fails instead of hanging.
        request.idleTimeout = std::chrono::seconds(5);
        return request;
    }

    HttpResponse load(HttpRequest request, std::int64_t limit = cap) {
        // The load runs as a task on the queue while get() blocks the test thread, and whatever
        // the task threw comes out of get().
        return spawn(queue, loader->data(std::move(request), limit)).get();
    }

    // The error a load ends with, rethrown as a pointer for the caller to inspect.
    std::exception_ptr failure(HttpRequest request, std::int64_t limit = cap) {
        try {
            load(std::move(request), limit);
        } catch (...) {
            return std::current_exception();
        }
        ADD_FAILURE() << "the load did not fail";
        return nullptr;
    }

    // Gives nothing both for a null pointer and for an error of another type, so a test that
    // expects a size error also fails on a transport error.
    static std::optional<BoundedURLSessionDataError> dataError(std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const BoundedURLSessionDataError& e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }

    // Members are destroyed in reverse order of declaration: the loader first, then the queue, and
    // the endpoint last, so the server is still there while its client shuts down.
    FakeChatEndpoint endpoint;
    SerialQueue queue{"test.loader"};
    std::unique_ptr<BoundedURLSessionDataLoader> loader = std::make_unique<BoundedURLSessionDataLoader>();
};

TEST_F(LoaderTest, ABodyOfExactlyTheCapArrivesAndOneByteMoreFailsWhateverTheFraming) {
    for (const auto framing : {Framing::chunked, Framing::closeDelimited, Framing::contentLength}) {
        SCOPED_TRACE(static_cast<int>(framing));
        endpoint.enqueue(Route::models, Reply::bytes(cap, framing));
        EXPECT_EQ(load(get()).body.size(), static_cast<std::size_t>(cap));
        // 65537 bytes: the limit is inclusive, and the error carries the limit, not the size
        // received.
        endpoint.enqueue(Route::models, Reply::bytes(cap + 1, framing));
        const auto error = dataError(failure(get()));
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, BoundedURLSessionDataError::responseTooLarge(cap));
    }
}

TEST_F(LoaderTest, ADeclaredLengthOverTheCapIsRefusedBeforeTheBody) {
    auto reply = Reply::bytes(0, Framing::contentLength);
    reply.declaredLength = cap + 1;
    // Nothing of the body would ever come: only the headers can have decided.
    reply.stall = Reply::Stall::afterHeaders;
    endpoint.enqueue(Route::models, reply);
    EXPECT_TRUE(dataError(failure(get())));
    EXPECT_TRUE(endpoint.waitForAbort(0)) << "the endpoint never saw the client close";
}

TEST_F(LoaderTest, ABodyPastTheCapIsAbortedWithoutWaitingForItsEnd) {
    for (const auto framing : {Framing::chunked, Framing::closeDelimited}) {
        auto reply = Reply::bytes(cap + 1, framing);
        reply.stall = Reply::Stall::beforeEnd;
        endpoint.enqueue(Route::models, reply);
        // Read before the load, the count is the index the next request will get: 0 for the first
        // framing, 1 for the second.
        const auto index = endpoint.requestCount();
        EXPECT_TRUE(dataError(failure(get())));
        EXPECT_TRUE(endpoint.waitForAbort(index));
    }
}

TEST_F(LoaderTest, InterimAnswersLeaveNothingInTheFinalOne) {
    auto reply = Reply::bytes(cap, Framing::contentLength);
    reply.interimStatuses = {100, 103};
    // A body length in an interim answer means nothing for the reply that follows.
    reply.interimHeader = {"Content-Length", "0"};
    reply.headers = {{"X-Final", "yes"}};
    endpoint.enqueue(Route::models, reply);
    const auto response = load(get());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), static_cast<std::size_t>(cap));
    EXPECT_EQ(response.header("x-final"), "yes");
    // A header left over from an interim answer would show up here as a value of 0.
    for (const auto& [name, value] : response.headers) EXPECT_NE(value, "0") << name;
}

TEST_F(LoaderTest, HeadersOverTheirBoundSayThatTheHeadersWereTooLarge) {
    // Each line stays within what libcurl takes for one header; together they pass 256 KiB.
    auto reply = Reply::bytes(10, Framing::contentLength);
    // 4 x 70 KiB = 280 KiB, while the body is only 10 bytes, so the body limit cannot be what
    // refuses the reply.
    for (int i = 0; i < 4; ++i) reply.headers.emplace_back("X-Padding-" + std::to_string(i), std::string(70 * 1024, 'h'));
    endpoint.enqueue(Route::models, reply);
    const auto error = dataError(failure(get()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), BoundedURLSessionDataError::Kind::headersTooLarge);
    EXPECT_EQ(error->description(), "Provider response headers exceed the 256 KiB safety limit.");
}

TEST_F(LoaderTest, TheSizeMessageCountsWholeKiB) {
    EXPECT_EQ(BoundedURLSessionDataError::responseTooLarge(1000).description(),
              "Provider response exceeds the 0 KiB safety limit.");
    EXPECT_EQ(BoundedURLSessionDataError::responseTooLarge(2 * 1024 * 1024).description(),
              "Provider response exceeds the 2048 KiB safety limit.");
    EXPECT_EQ(BoundedURLSessionDataError::missingResponse().description(), "Provider returned no HTTP response.");
}

TEST_F(LoaderTest, ARedirectIsReturnedAsItIs) {
    endpoint.enqueue(Route::models, Reply::redirect(endpoint.baseURL() + "/chat/completions"));
    const auto response = load(get());
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.body, "moved");
    EXPECT_TRUE(response.header("location"));
    // A followed redirect would arrive as a second request; the pause gives it time to show up
    // before the count.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(endpoint.requestCount(), 1u);
}

TEST_F(LoaderTest, AReplyCutShortOrNeverGivenIsATransportError) {
    auto shortBody = Reply::bytes(10, Framing::contentLength);
    // Ten bytes come where 100 were promised, so the reply ends 90 bytes early.
    shortBody.declaredLength = 100;
    endpoint.enqueue(Route::models, shortBody);
    Reply closed;
    closed.closeWithoutReply = true;
    endpoint.enqueue(Route::models, closed);
    // Replies are taken in the order queued: the short body first, then the bare close. Both map
    // to the same kind.
    for (int i = 0; i < 2; ++i) {
        try {
            load(get());
            ADD_FAILURE() << "the load did not fail";
        } catch (const HttpTransportError& error) {
            EXPECT_EQ(error.kind(), HttpTransportError::Kind::networkConnectionLost);
        }
    }
}

TEST_F(LoaderTest, SilenceLongerThanTheIdleLimitTimesOut) {
    auto reply = Reply::bytes(10, Framing::contentLength);
    reply.stall = Reply::Stall::afterHeaders;
    endpoint.enqueue(Route::models, reply);
    auto request = get();
    // Far below the 5 s that get() sets, so the test ends quickly.
    request.idleTimeout = 300ms;
    try {
        load(request);
        ADD_FAILURE() << "the load did not fail";
    } catch (const HttpTransportError& error) {
        EXPECT_EQ(error.kind(), HttpTransportError::Kind::timedOut);
    }
}

TEST_F(LoaderTest, CancellingWhileInFlightRemovesTheTransfer) {
    auto reply = Reply::bytes(10, Framing::contentLength);
    reply.stall = Reply::Stall::beforeHeaders;
    endpoint.enqueue(Route::models, reply);
    auto running = spawn(queue, loader->data(get(), cap));
    // Cancelling only after the request has arrived makes sure that a transfer is really in
    // flight.
    ASSERT_TRUE(endpoint.waitForRequests(1));
    running.cancel();
    EXPECT_THROW(running.get(), CancellationError);
    EXPECT_TRUE(endpoint.waitForAbort(0));
}

TEST_F(LoaderTest, ATaskCancelledBeforeTheTransferExistsSendsNothing) {
    std::stop_source stop;
    stop.request_stop();
    // The token is already stopped when the task starts, so the load has to notice it before it
    // opens a transfer.
    auto running = spawn(queue, loader->data(get(), cap), stop.get_token());
    EXPECT_THROW(running.get(), CancellationError);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(endpoint.requestCount(), 0u);
}

TEST_F(LoaderTest, AtMostTwoConnectionsPerHost) {
    auto held = Reply::json(FakeChatEndpoint::chatCompletion("ok"));
    held.stall = Reply::Stall::beforeHeaders;
    endpoint.setDefault(Route::models, held);
    std::vector<SpawnedTask<HttpResponse>> calls;
    for (int i = 0; i < 3; ++i) calls.push_back(spawn(queue, loader->data(get(), cap)));
    ASSERT_TRUE(endpoint.waitForRequests(2));
    // A third request would have time to arrive here; it has to wait until one of the two held
    // connections is free.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(endpoint.requestCount(), 2u);
    endpoint.release();
    for (auto& call : calls) EXPECT_EQ(call.get().status, 200);
    EXPECT_EQ(endpoint.requestCount(), 3u);
    EXPECT_LE(endpoint.maxOpenConnections(), 2u);
}

TEST_F(LoaderTest, TheLoaderMayGoWhileACallIsInFlight) {
    auto reply = Reply::bytes(5, Framing::contentLength);
    reply.stall = Reply::Stall::beforeHeaders;
    endpoint.enqueue(Route::models, reply);
    auto running = spawn(queue, loader->data(get(), cap));
    ASSERT_TRUE(endpoint.waitForRequests(1));
    // The running call has to keep alive whatever it still uses of the loader, since its owner is
    // gone after this.
    loader.reset();
    endpoint.release();
    EXPECT_EQ(running.get().body, "xxxxx");
}

}  // namespace
}  // namespace tessaray
