/*
 * Builds provider errors, each with its full display text composed once at construction. The named
 * factories are the way in from outside, since the constructor is private; they fill the status or
 * tool name where the kind has one and leave 0 or empty text elsewhere.
 */
#include "AgentProviderError.h"

#include <utility>

namespace tessaray {

AgentProviderError::AgentProviderError(Kind kind, std::string message, long status, std::string tool)
    : kind_(kind), message_(std::move(message)), status_(status), tool_(std::move(tool)) {
    // Reads the members, as the parameters have been moved from by now. Storing the text lets
    // what() return a pointer without allocating. For example, http with 429 and "slow down" gives
    // "LLM HTTP 429: slow down".
    switch (kind_) {
    case Kind::invalidConfiguration: description_ = "Invalid provider configuration: " + message_; break;
    case Kind::invalidRequest: description_ = "Invalid LLM request: " + message_; break;
    case Kind::http: description_ = "LLM HTTP " + std::to_string(status_) + ": " + message_; break;
    case Kind::invalidResponse: description_ = "Invalid LLM response: " + message_; break;
    case Kind::invalidToolArguments: description_ = "Invalid arguments for " + tool_ + ": " + message_; break;
    }
}

AgentProviderError AgentProviderError::invalidConfiguration(std::string message) {
    return {Kind::invalidConfiguration, std::move(message), 0, {}};
}
AgentProviderError AgentProviderError::invalidRequest(std::string message) {
    return {Kind::invalidRequest, std::move(message), 0, {}};
}
AgentProviderError AgentProviderError::http(long status, std::string message) {
    return {Kind::http, std::move(message), status, {}};
}
AgentProviderError AgentProviderError::invalidResponse(std::string message) {
    return {Kind::invalidResponse, std::move(message), 0, {}};
}
AgentProviderError AgentProviderError::invalidToolArguments(std::string tool, std::string message) {
    return {Kind::invalidToolArguments, std::move(message), 0, std::move(tool)};
}

}  // namespace tessaray
