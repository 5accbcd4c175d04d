/*
 * Builds the errors for frames that cannot be encoded: each factory fixes one kind and its
 * message, and only the size error carries real dimensions, the others holding 0 for both.
 */
#include "TessarayApp/Agent/AgentFrameEncodingError.h"

#include <utility>

namespace tessaray {

// The base copies the text before the last member takes it by move, since bases are initialised
// first and members follow in declaration order.
AgentFrameEncodingError::AgentFrameEncodingError(Kind kind, int width, int height, std::string description)
    : std::runtime_error(description), kind_(kind), width_(width), height_(height), description_(std::move(description)) {}

AgentFrameEncodingError AgentFrameEncodingError::invalidPixelBufferSize(int width, int height) {
    return {Kind::invalidPixelBufferSize, width, height,
            "Invalid phone frame size: " + std::to_string(width) + "x" + std::to_string(height) + "."};
}

AgentFrameEncodingError AgentFrameEncodingError::invalidImageExtent() {
    return {Kind::invalidImageExtent, 0, 0, "The phone frame is not a BGRA image that can be read."};
}

AgentFrameEncodingError AgentFrameEncodingError::jpegEncodingFailed() {
    return {Kind::jpegEncodingFailed, 0, 0, "libjpeg-turbo could not encode the phone frame as JPEG."};
}

}  // namespace tessaray
