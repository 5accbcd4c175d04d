#pragma once

#include <exception>
#include <optional>
#include <string>

namespace tessaray {

// The failure of a control-client query (foreground app, app launch).
class ControlClientRequestError : public std::exception {
public:
    enum class Kind { endpointUnavailable, rejected, invalidResponse };

    static ControlClientRequestError endpointUnavailable(std::string message);
    static ControlClientRequestError rejected(int status, std::optional<std::string> code, std::string message);
    static ControlClientRequestError invalidResponse();

    Kind kind() const { return kind_; }
    // For `rejected`; 0 and none otherwise.
    int status() const { return status_; }
    const std::optional<std::string>& code() const { return code_; }
    // The payload message of `endpointUnavailable` and `rejected`; empty for `invalidResponse`.
    const std::string& message() const { return message_; }

    // The text shown to the user.
    std::string description() const;
    const char* what() const noexcept override { return what_.c_str(); }

    // Whether the caller of an app launch may open the app by a gesture macro instead.
    bool allowsAppMacroFallback() const;

    friend bool operator==(const ControlClientRequestError& a, const ControlClientRequestError& b) {
        return a.kind_ == b.kind_ && a.status_ == b.status_ && a.code_ == b.code_ && a.message_ == b.message_;
    }

private:
    ControlClientRequestError(Kind kind, int status, std::optional<std::string> code, std::string message);

    Kind kind_;
    int status_;
    std::optional<std::string> code_;
    std::string message_;
    std::string what_;
};

}  // namespace tessaray
