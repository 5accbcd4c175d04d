#pragma once

#include <exception>
#include <string>

namespace tessaray {

// Scripted input that did not reach the phone, with the engine's reason.
class InputDeliveryError : public std::exception {
public:
    explicit InputDeliveryError(std::string reason);
    const std::string& reason() const { return reason_; }
    // "input did not reach the phone: " and the reason.
    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string reason_;
    std::string description_;
};

}  // namespace tessaray
