#pragma once

#include <exception>
#include <string>

namespace tessaray {

// A provider failure with the text shown to the user.
class AgentProviderError : public std::exception {
public:
    enum class Kind { invalidConfiguration, invalidRequest, http, invalidResponse, invalidToolArguments };

    static AgentProviderError invalidConfiguration(std::string message);
    static AgentProviderError invalidRequest(std::string message);
    static AgentProviderError http(long status, std::string message);
    static AgentProviderError invalidResponse(std::string message);
    static AgentProviderError invalidToolArguments(std::string tool, std::string message);

    Kind kind() const { return kind_; }
    // The payload message, without the prefix.
    const std::string& message() const { return message_; }
    // `http` only.
    long status() const { return status_; }
    // `invalidToolArguments` only.
    const std::string& tool() const { return tool_; }
    // "Invalid provider configuration: ...", "LLM HTTP 429: ...", ...
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    AgentProviderError(Kind kind, std::string message, long status, std::string tool);

    Kind kind_;
    std::string message_;
    long status_ = 0;
    std::string tool_;
    std::string description_;
};

}  // namespace tessaray
