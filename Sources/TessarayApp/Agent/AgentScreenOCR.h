#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Imaging/ImagePlane.h"
#include "Platform/Media/PixelBuffer.h"
#include "Platform/Vision/TextObservation.h"
#include "TessarayApp/Agent/AgentRecognizedText.h"

namespace tessaray {

class TextRecognizer;

// Reads the visible text of a phone frame as rows in reading order, for the model's observation
// and the approval policy. One recogniser serves the process, behind one lock held for a whole
// recognition, since a Tesseract handle is not thread-safe.
class AgentScreenOCR {
public:
    static AgentScreenOCR& shared();

    AgentScreenOCR();
    ~AgentScreenOCR();
    AgentScreenOCR(const AgentScreenOCR&) = delete;
    AgentScreenOCR& operator=(const AgentScreenOCR&) = delete;

    // At most max(maximumResults, 1) rows of the frame. Throws `TextRecognitionError` when the
    // recognition fails (a frame without text gives an empty list); the first failure of each
    // kind is written to standard error.
    std::vector<AgentRecognizedText> recognize(const PixelBuffer& frame, int maximumResults);
    std::vector<AgentRecognizedText> recognize(const ImagePlane& frame, int maximumResults);

    // The recogniser's lines as rows: texts joined onto one line, trimmed and cut to 160
    // characters, lines below the confidence floor dropped, boxes turned to the top-left origin
    // and clamped, sorted into reading order, at most max(maximumResults, 1) of them.
    static std::vector<AgentRecognizedText> rows(const std::vector<TextObservation>& lines, int maximumResults);

    // The "Visible text" block of the model's observation: one numbered line per row with its
    // centre and box, or "No readable text detected." for no rows. Locale-independent.
    static std::string promptText(const std::vector<AgentRecognizedText>& rows);

private:
    std::mutex lock_;
    // Made on first use, under the lock: loading the language data takes a while.
    std::unique_ptr<TextRecognizer> recognizer_;
    unsigned reportedFailureKinds_ = 0;
};

}  // namespace tessaray
