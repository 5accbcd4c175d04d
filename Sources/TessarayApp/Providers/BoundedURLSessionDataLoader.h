#pragma once

#include "Platform/Http/HttpClient.h"
#include "Support/Clock.h"
#include "Support/Task.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace tessaray {

class BoundedURLSessionDataError : public std::exception {
public:
    enum class Kind { responseTooLarge, headersTooLarge, missingResponse };

    static BoundedURLSessionDataError responseTooLarge(std::int64_t limit);
    // The reply's header lines were over the transport's bound (`limit` bytes).
    static BoundedURLSessionDataError headersTooLarge(std::int64_t limit);
    static BoundedURLSessionDataError missingResponse();

    Kind kind() const { return kind_; }
    std::int64_t limit() const { return limit_; }
    // "Provider response exceeds the 2048 KiB safety limit.", "Provider response headers exceed the
    // 256 KiB safety limit.", "Provider returned no HTTP response."
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const BoundedURLSessionDataError& other) const {
        return kind_ == other.kind_ && limit_ == other.limit_;
    }

private:
    BoundedURLSessionDataError(Kind kind, std::int64_t limit, std::string description);
    Kind kind_;
    std::int64_t limit_;
    std::string description_;
};

// The session settings of one loader.
struct BoundedURLSessionConfiguration {
    long maxConnectionsPerHost = 2;
    // The longest silence (no byte either way) of a request that sets no idle limit of its own.
    Nanoseconds requestTimeout = std::chrono::seconds(60);
    // The whole of every request, waiting for a connection included.
    Nanoseconds resourceTimeout = std::chrono::hours(24 * 7);
};

// One HTTP request per call, with the reply body capped: a declared length over the cap is refused
// before any body is read, and a body that grows past it aborts the transfer at once, so an
// endpoint can never make us buffer more than the cap. Redirects are returned, never followed;
// plain-HTTP requests never go through a proxy. Stopping the awaiting task removes the transfer
// at once.
class BoundedURLSessionDataLoader {
public:
    explicit BoundedURLSessionDataLoader(BoundedURLSessionConfiguration configuration = {});
    // Calls in flight keep the transport until they end.
    ~BoundedURLSessionDataLoader();
    BoundedURLSessionDataLoader(const BoundedURLSessionDataLoader&) = delete;
    BoundedURLSessionDataLoader& operator=(const BoundedURLSessionDataLoader&) = delete;

    // The reply (any status) with at most `maximumBytes` of body. `request.timeout` is replaced by
    // the resource time-out; `request.idleTimeout` is kept when set, else the request time-out
    // applies. Fails with BoundedURLSessionDataError, HttpTransportError unchanged, or
    // CancellationError. `maximumBytes` must be positive: anything else stops the process. The
    // task keeps what it needs alive, so the loader may go before it ends.
    Task<HttpResponse> data(HttpRequest request, std::int64_t maximumBytes);

    const BoundedURLSessionConfiguration& configuration() const { return configuration_; }

private:
    BoundedURLSessionConfiguration configuration_;
    std::shared_ptr<HttpClient> client_;
};

}  // namespace tessaray
