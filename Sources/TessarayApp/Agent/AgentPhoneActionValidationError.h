#pragma once

#include <exception>
#include <string>

namespace tessaray {

// A model reply that does not conform to the phone tool; the detail names the first violation.
class AgentPhoneActionValidationError : public std::exception {
public:
    static AgentPhoneActionValidationError invalid(std::string detail) {
        return AgentPhoneActionValidationError(std::move(detail));
    }

    const std::string& detail() const { return detail_; }
    // "Invalid phone action: " + detail.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const AgentPhoneActionValidationError& a, const AgentPhoneActionValidationError& b) {
        return a.detail_ == b.detail_;
    }

private:
    explicit AgentPhoneActionValidationError(std::string detail)
        : detail_(std::move(detail)), description_("Invalid phone action: " + detail_) {}

    std::string detail_;
    std::string description_;
};

}  // namespace tessaray
