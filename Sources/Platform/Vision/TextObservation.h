#pragma once

#include <string>

namespace tessaray {

// One line of text the recogniser found. The box is normalised to the image (0...1 on both
// axes) with its origin at the bottom left, the convention of the desktop's text recognition
// that callers are written against: `y` is the bottom edge and `y + height` the top edge.
struct TextObservation {
    std::string text;        // UTF-8, as recognised; may hold line feeds
    float confidence = 0;    // 0...1
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

}  // namespace tessaray
