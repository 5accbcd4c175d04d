/*
 * Builds the device-list errors, each with its user-facing text composed once at construction, so
 * that what() can return a pointer into the stored string without allocating. The named factories
 * are the way in, and only badResponse carries a detail text.
 */
#include "DeviceKitError.h"

#include <utility>

namespace tessaray {

namespace {

std::string describe(DeviceKitError::Kind kind, const std::string& text) {
    switch (kind) {
    case DeviceKitError::Kind::badResponse: return "usbmux bad response: " + text;
    case DeviceKitError::Kind::usbmuxUnavailable: return "usbmuxd unavailable (/var/run/usbmuxd)";
    case DeviceKitError::Kind::sendFailed: return "usbmux send failed";
    case DeviceKitError::Kind::recvFailed: return "usbmux recv failed";
    case DeviceKitError::Kind::noDevice: return "no USB-paired iPhone (plug in a cable)";
    }
    return {};
}

}  // namespace

// The description is built from text_, not from the moved-from parameter, so text_ must stay
// declared before description_ in the class.
DeviceKitError::DeviceKitError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), description_(describe(kind_, text_)) {}

DeviceKitError DeviceKitError::badResponse(std::string text) {
    return DeviceKitError(Kind::badResponse, std::move(text));
}
DeviceKitError DeviceKitError::usbmuxUnavailable() { return DeviceKitError(Kind::usbmuxUnavailable, {}); }
DeviceKitError DeviceKitError::sendFailed() { return DeviceKitError(Kind::sendFailed, {}); }
DeviceKitError DeviceKitError::recvFailed() { return DeviceKitError(Kind::recvFailed, {}); }
DeviceKitError DeviceKitError::noDevice() { return DeviceKitError(Kind::noDevice, {}); }

}  // namespace tessaray
