#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace tessaray {

// The failures of an engine session.
class TunnelError : public std::exception {
public:
    enum class Kind { exited, missingEngine, timeout };

    static TunnelError exited(std::int32_t status);
    static TunnelError missingEngine();
    static TunnelError timeout();

    Kind kind() const { return kind_; }
    // The engine's exit status for `exited`; 0 otherwise.
    std::int32_t status() const { return status_; }

    // The text shown to the user.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const TunnelError& a, const TunnelError& b) {
        return a.kind_ == b.kind_ && a.status_ == b.status_;
    }

private:
    TunnelError(Kind kind, std::int32_t status);

    Kind kind_;
    std::int32_t status_;
    std::string description_;
};

}  // namespace tessaray
