#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>

namespace tessaray {

// Scripted input that did not reach the phone, with the engine's reason.
class InputDeliveryError : public std::exception {
public:
    explicit InputDeliveryError(std::string reason, std::optional<std::size_t> arrived = std::nullopt);
    const std::string& reason() const { return reason_; }
    // Of typed text: how many of its characters reached the phone.
    const std::optional<std::size_t>& arrived() const { return arrived_; }
    // "input did not reach the phone: " and the reason.
    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string reason_;
    std::optional<std::size_t> arrived_;
    std::string description_;
};

}  // namespace tessaray
