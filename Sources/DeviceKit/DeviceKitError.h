#pragma once

#include <exception>
#include <string>

namespace tessaray {

// The failures of the usbmuxd device list.
class DeviceKitError : public std::exception {
public:
    enum class Kind { badResponse, usbmuxUnavailable, sendFailed, recvFailed, noDevice };

    static DeviceKitError badResponse(std::string text);
    static DeviceKitError usbmuxUnavailable();
    static DeviceKitError sendFailed();
    static DeviceKitError recvFailed();
    static DeviceKitError noDevice();

    Kind kind() const { return kind_; }
    // What `badResponse` says went wrong; empty for the other kinds.
    const std::string& text() const { return text_; }

    // The text shown to the user.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const DeviceKitError& a, const DeviceKitError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

private:
    DeviceKitError(Kind kind, std::string text);

    Kind kind_;
    std::string text_;
    std::string description_;
};

}  // namespace tessaray
