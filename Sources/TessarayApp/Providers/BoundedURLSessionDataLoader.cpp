/*
 * Runs single HTTP requests under a body cap and turns the transport's size failures into errors
 * with readable text. The public call checks the cap and settles the time limits, then hands the
 * request to a coroutine that awaits the shared client. That coroutine translates failures and
 * checks that a status came back.
 */
#include "BoundedURLSessionDataLoader.h"

#include "Support/StderrLine.h"

#include <cstdlib>
#include <utility>

namespace tessaray {

BoundedURLSessionDataError::BoundedURLSessionDataError(Kind kind, std::int64_t limit, std::string description)
    : kind_(kind), limit_(limit), description_(std::move(description)) {}

BoundedURLSessionDataError BoundedURLSessionDataError::responseTooLarge(std::int64_t limit) {
    // The limit is in bytes and the division drops any remainder: 2097152 reads as 2048 KiB.
    return {Kind::responseTooLarge, limit,
            "Provider response exceeds the " + std::to_string(limit / 1024) + " KiB safety limit."};
}

BoundedURLSessionDataError BoundedURLSessionDataError::headersTooLarge(std::int64_t limit) {
    return {Kind::headersTooLarge, limit,
            "Provider response headers exceed the " + std::to_string(limit / 1024) + " KiB safety limit."};
}

BoundedURLSessionDataError BoundedURLSessionDataError::missingResponse() {
    return {Kind::missingResponse, 0, "Provider returned no HTTP response."};
}

namespace {

// Takes its arguments by value, so the coroutine frame owns the client and request and does not
// depend on the loader still existing.
Task<HttpResponse> load(std::shared_ptr<HttpClient> client, HttpRequest request, std::int64_t limit) {
    HttpResponse response;
    try {
        response = co_await client->perform(std::move(request));
    } catch (const HttpTransportError& error) {
        if (error.kind() == HttpTransportError::Kind::responseTooLarge)
            throw BoundedURLSessionDataError::responseTooLarge(limit);
        // This bound is the transport's own constant, not the caller's body limit.
        if (error.kind() == HttpTransportError::Kind::headersTooLarge)
            throw BoundedURLSessionDataError::headersTooLarge(static_cast<std::int64_t>(HttpClient::maximumHeaderBytes));
        throw;
    }
    if (response.status <= 0) throw BoundedURLSessionDataError::missingResponse();
    co_return response;
}

}  // namespace

BoundedURLSessionDataLoader::BoundedURLSessionDataLoader(BoundedURLSessionConfiguration configuration)
    : configuration_(configuration),
      client_(std::make_shared<HttpClient>(HttpClient::Options{configuration.maxConnectionsPerHost, false})) {}

BoundedURLSessionDataLoader::~BoundedURLSessionDataLoader() = default;

Task<HttpResponse> BoundedURLSessionDataLoader::data(HttpRequest request, std::int64_t maximumBytes) {
    // Runs at the call itself, before any task exists, and so before the conversion to an unsigned
    // size, where a negative cap would become a huge one.
    if (maximumBytes <= 0) {
        writeStderrLine("BoundedURLSessionDataLoader: maximumBytes must be greater than zero");
        std::abort();
    }
    request.timeout = configuration_.resourceTimeout;
    if (request.idleTimeout.count() <= 0) request.idleTimeout = configuration_.requestTimeout;
    request.maxResponseBytes = static_cast<std::size_t>(maximumBytes);
    return load(client_, std::move(request), maximumBytes);
}

}  // namespace tessaray
