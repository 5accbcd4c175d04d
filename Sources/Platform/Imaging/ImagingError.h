#pragma once

#include <stdexcept>
#include <string>

namespace tessaray {

// A failure of the image scaler or an image encoder.
class ImagingError : public std::runtime_error {
public:
    enum class Kind {
        invalidPlane,      // no memory, a size below 1 × 1, or rows shorter than the width
        invalidSize,       // a requested output size below 1 × 1 or beyond the libraries' range
        scalingFailed,     // libyuv refused a conversion
        encodingFailed,    // the JPEG or PNG encoder gave no picture
    };

    ImagingError(Kind kind, std::string detail);

    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }

private:
    Kind kind_;
    std::string description_;
};

}  // namespace tessaray
