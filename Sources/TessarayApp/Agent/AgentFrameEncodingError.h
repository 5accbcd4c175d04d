#pragma once

#include <stdexcept>
#include <string>

namespace tessaray {

// Why a phone frame could not be encoded or fingerprinted; `description()` is the user-facing
// text.
class AgentFrameEncodingError : public std::runtime_error {
public:
    enum class Kind {
        invalidPixelBufferSize,  // carries the width and height
        invalidImageExtent,
        jpegEncodingFailed,
    };

    static AgentFrameEncodingError invalidPixelBufferSize(int width, int height);
    static AgentFrameEncodingError invalidImageExtent();
    static AgentFrameEncodingError jpegEncodingFailed();

    Kind kind() const { return kind_; }
    int width() const { return width_; }
    int height() const { return height_; }
    const std::string& description() const { return description_; }

private:
    AgentFrameEncodingError(Kind kind, int width, int height, std::string description);

    Kind kind_;
    int width_;
    int height_;
    std::string description_;
};

}  // namespace tessaray
