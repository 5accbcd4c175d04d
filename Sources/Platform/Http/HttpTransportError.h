#pragma once

#include <exception>
#include <string>

namespace tessaray {

// A request that got no usable reply. Replies with error statuses are not transport errors.
class HttpTransportError : public std::exception {
public:
    enum class Kind {
        badURL,
        cannotFindHost,
        cannotConnectToHost,
        timedOut,
        networkConnectionLost,
        responseTooLarge,
        // The reply's header lines, all together, are over the client's bound.
        headersTooLarge,
        other,
    };

    HttpTransportError(Kind kind, std::string description);

    Kind kind() const { return kind_; }
    // The text shown to a user, e.g. "The request timed out.".
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Kind kind_;
    std::string description_;
};

}  // namespace tessaray
