#pragma once

#include <stdexcept>
#include <string>

namespace tessaray {

// Why a capture device could not be opened.
class CaptureError : public std::runtime_error {
public:
    enum class Kind {
        // The device is not (or no longer) there.
        deviceUnavailable,
        // The device is there but refused to open; the detail is the device's own reason.
        openFailed,
        // The capture service could not be reached or broke off.
        serviceUnavailable,
    };

    CaptureError(Kind kind, std::string detail);
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // The text shown in diagnostics.
    std::string description() const;

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace tessaray
