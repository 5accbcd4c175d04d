/*
 * Builds the error of a failed control-client query through one factory per kind, and decides from
 * kind and status whether an app launch may fall back to a macro.
 */
#include "ControlClientRequestError.h"

namespace tessaray {

namespace {
constexpr const char* invalidResponseText = "The phone control engine returned an invalid response.";
}

ControlClientRequestError::ControlClientRequestError(Kind kind, int status, std::optional<std::string> code,
                                                     std::string message)
    : kind_(kind), status_(status), code_(std::move(code)), message_(std::move(message)) {
    // Composed here because description() reads kind_ and message_, which the initialiser list has
    // set by now. what() is noexcept and returns a pointer, so the text has to live in the object.
    what_ = description();
}

ControlClientRequestError ControlClientRequestError::endpointUnavailable(std::string message) {
    return ControlClientRequestError(Kind::endpointUnavailable, 0, std::nullopt, std::move(message));
}

ControlClientRequestError ControlClientRequestError::rejected(int status, std::optional<std::string> code,
                                                              std::string message) {
    return ControlClientRequestError(Kind::rejected, status, std::move(code), std::move(message));
}

ControlClientRequestError ControlClientRequestError::invalidResponse() {
    return ControlClientRequestError(Kind::invalidResponse, 0, std::nullopt, std::string());
}

std::string ControlClientRequestError::description() const {
    return kind_ == Kind::invalidResponse ? std::string(invalidResponseText) : message_;
}

bool ControlClientRequestError::allowsAppMacroFallback() const {
    switch (kind_) {
    case Kind::endpointUnavailable: return true;
    // Among rejections only the status decides, not the code or message: 503 permits the macro,
    // while 404 or 500 does not.
    case Kind::rejected: return status_ == 503;
    case Kind::invalidResponse: return false;
    }
    return false;
}

}  // namespace tessaray
