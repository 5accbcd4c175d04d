#pragma once

#include <stdexcept>
#include <string>

namespace tessaray {

// A recognition that could not run: distinct from a picture without text, which gives an empty
// list.
class TextRecognitionError : public std::runtime_error {
public:
    enum class Kind {
        engineUnavailable,  // Tesseract or its language data could not be loaded
        invalidImage,       // the plane cannot be read
        recognitionFailed,  // Tesseract gave up on the picture
        stopped,            // the caller no longer wanted the result
        timedOut,           // the time limit passed before any line was read
    };

    TextRecognitionError(Kind kind, std::string detail);

    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }

private:
    Kind kind_;
    std::string description_;
};

}  // namespace tessaray
