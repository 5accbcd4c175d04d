/*
 * Builds the exception text once, in the constructor, from a fixed sentence per kind and the
 * detail in parentheses; what() and description() then give the same string.
 */
#include "Platform/Capture/CaptureError.h"

namespace tessaray {

namespace {

std::string describe(CaptureError::Kind kind, const std::string& detail) {
    std::string text;
    switch (kind) {
    case CaptureError::Kind::deviceUnavailable: text = "The capture device is not available."; break;
    case CaptureError::Kind::openFailed: text = "The capture device could not be opened."; break;
    case CaptureError::Kind::serviceUnavailable: text = "The capture service is not available."; break;
    }
    if (!detail.empty()) text += " (" + detail + ")";
    return text;
}

}  // namespace

// The base is initialized before the members, so describe() reads `detail` before it is moved into
// detail_.
CaptureError::CaptureError(Kind kind, std::string detail)
    : std::runtime_error(describe(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

std::string CaptureError::description() const { return what(); }

}  // namespace tessaray
