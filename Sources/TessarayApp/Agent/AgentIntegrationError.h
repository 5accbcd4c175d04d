#pragma once

#include <exception>
#include <string>

namespace tessaray {

// Why the application could not observe the phone or run a batch on it.
class AgentIntegrationError : public std::exception {
public:
    enum class Kind { notConnected, noLiveFrame, staleCapture, deviceBusy };

    explicit AgentIntegrationError(Kind kind);

    Kind kind() const { return kind_; }
    // "Connect and unlock the development iPhone first.", ...
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Kind kind_;
    std::string description_;
};

// The screen no longer matches the last observation, so nothing of the batch was executed.
class AgentActionExecutionError : public std::exception {
public:
    enum class Kind { observationChanged };

    explicit AgentActionExecutionError(Kind kind = Kind::observationChanged) : kind_(kind) {}

    Kind kind() const { return kind_; }
    const char* what() const noexcept override {
        return "The phone screen changed before the action could be executed.";
    }

private:
    Kind kind_;
};

}  // namespace tessaray
