#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>

namespace tessaray {

// Scripted input that did not reach the phone as it was meant, with the reason: it did not
// arrive, or it arrived cut short.
class InputDeliveryError : public std::exception {
public:
    explicit InputDeliveryError(std::string reason, std::optional<std::size_t> arrived = std::nullopt);
    // Input the phone got only in part, or held longer than asked: "input arrived cut short: "
    // and the reason.
    static InputDeliveryError arrivedCutShort(std::string reason);
    const std::string& reason() const { return reason_; }
    // Of typed text: how many of its characters reached the phone.
    const std::optional<std::size_t>& arrived() const { return arrived_; }
    // "input did not reach the phone: " (or "input arrived cut short: ") and the reason.
    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    InputDeliveryError(std::string reason, std::optional<std::size_t> arrived, const char* prefix);

    std::string reason_;
    std::optional<std::size_t> arrived_;
    std::string description_;
};

}  // namespace tessaray
