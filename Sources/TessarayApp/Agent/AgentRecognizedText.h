#pragma once

#include <string>

namespace tessaray {

// One recognised text row of a phone frame. The box is in normalised picture coordinates with
// the origin at the top left, the space of the agent's taps; every box value lies in 0...1.
struct AgentRecognizedText {
    std::string text;       // line feeds replaced by spaces, trimmed, at most 160 characters
    float confidence = 0;   // 0.25 or more
    double x = 0;           // left edge, fraction of the frame width
    double y = 0;           // top edge, fraction of the frame height from the top
    double width = 0;
    double height = 0;

    friend bool operator==(const AgentRecognizedText&, const AgentRecognizedText&) = default;
};

}  // namespace tessaray
