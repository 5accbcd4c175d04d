/*
 * Carries why a run could not be started or looked up, as a kind to branch on and a sentence to
 * show.
 */
#pragma once

#include <exception>
#include <string>

namespace tessaray {

class PhoneAgentCoordinatorError : public std::exception {
public:
    enum class Kind { alreadyRunning, invalidGoal, runNotFound };

    explicit PhoneAgentCoordinatorError(Kind kind);

    Kind kind() const { return kind_; }
    // "A phone agent run is already active", ...
    const std::string& description() const { return description_; }
    // The pointer is good only while this object lives unchanged.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Kind kind_;
    std::string description_;
};

}  // namespace tessaray
