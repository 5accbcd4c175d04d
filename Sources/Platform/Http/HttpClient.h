#pragma once

#include "HttpRequest.h"
#include "HttpResponse.h"
#include "HttpTransportError.h"
#include "Support/Task.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tessaray {

// HTTP/1.1 client on libcurl: one multi handle driven by one worker thread that the client owns.
//
// Every request is independent: no cookies, no cache, no stored credentials, no redirects
// followed; http and https only. At most 8 connections are open per host at a time; requests
// beyond that wait for a free connection, and their time-out runs while they wait. Requests to a
// loopback host never use a proxy; others follow the usual proxy environment variables, read
// through `Environment` when the request starts (libcurl itself never reads the environment).
// "localhost" and "localhost." always resolve to 127.0.0.1 and ::1, never through DNS.
// Requests with a body go without "Expect: 100-continue", so a body is never held back waiting
// for "100 Continue".
//
// Completions run on the worker thread; keep them short, and never destroy the last owner of a
// task from inside one (perform() resumes its awaiting task on that task's executor instead).
class HttpClient {
public:
    using RequestId = std::uint64_t;
    // `error` is an HttpTransportError, or CancellationError for a cancelled request; `response`
    // is meaningful only without an error.
    using Completion = std::function<void(std::exception_ptr error, HttpResponse response)>;

    static constexpr long maxConnectionsPerHost = 8;
    // The header lines of one reply, all together; past it the request fails with
    // HttpTransportError::Kind::headersTooLarge.
    static constexpr std::size_t maximumHeaderBytes = 256 * 1024;

    struct Options {
        long maxConnectionsPerHost = HttpClient::maxConnectionsPerHost;
        // False: plain-HTTP requests never use a proxy, whatever their host, so nothing sent in
        // clear is handed to another machine on the way.
        bool proxiesForPlainHttp = true;
    };

    HttpClient();
    explicit HttpClient(Options options);
    // In-flight requests end with CancellationError.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Starts a request and returns at once; `completion` (may be empty) runs once on the worker.
    RequestId start(HttpRequest request, Completion completion);
    // Ends a request that has not completed yet with CancellationError; otherwise does nothing.
    void cancel(RequestId id);
    // Fire and forget: the reply and any failure are never looked at.
    void post(HttpRequest request);
    // The reply, or HttpTransportError. A stop request on the awaiting task removes the transfer
    // at once and throws CancellationError. The task does not need the client to outlive it: once
    // the client is destroyed, the request ends with CancellationError.
    Task<HttpResponse> perform(HttpRequest request);

    // `reference` resolved against the absolute URL `base` as a browser would ("/x" replaces the
    // base's path and query); none when either does not parse.
    static std::optional<std::string> resolveURL(std::string_view base, std::string_view reference);
    // True for "localhost", names under ".localhost", 127.0.0.0/8 and ::1.
    static bool isLoopbackHost(std::string_view host);

private:
    struct Transfer;
    struct Worker;

    std::shared_ptr<Worker> worker_;
    std::thread thread_;
};

}  // namespace tessaray
