#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>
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

    // Loads the recogniser (its language data, over a second) unless it is loaded already, so
    // that the first recognition does not pay for it. Blocks while it loads, holding the lock: a
    // recognition asked for meanwhile waits for the load rather than making a second one. Meant
    // for a worker thread at start.
    void preload();
    // Whether the recogniser has been loaded (or has failed to load); never waits.
    bool isLoaded() const { return loaded_.load(); }

    // At most max(maximumResults, 1) rows of the frame, read within `timeLimit` (0: no limit).
    // Throws `TextRecognitionError` when the recognition fails (a frame without text gives an
    // empty list), runs out of time or is stopped through `stop`; the first failure of each kind
    // is written to standard error (a stop is no failure).
    std::vector<AgentRecognizedText> recognize(const PixelBuffer& frame, int maximumResults, std::stop_token stop = {},
                                               std::chrono::milliseconds timeLimit = {});
    std::vector<AgentRecognizedText> recognize(const ImagePlane& frame, int maximumResults, std::stop_token stop = {},
                                               std::chrono::milliseconds timeLimit = {});

    // The recogniser's lines as rows: texts joined onto one line, trimmed and cut to 160
    // characters, lines below the confidence floor dropped, boxes turned to the top-left origin
    // and clamped, sorted into reading order, at most max(maximumResults, 1) of them.
    static std::vector<AgentRecognizedText> rows(const std::vector<TextObservation>& lines, int maximumResults);

    // The "Visible text" block of the model's observation: one numbered line per row with its
    // centre and box, or "No readable text detected." for no rows. Locale-independent.
    static std::string promptText(const std::vector<AgentRecognizedText>& rows);

private:
    // Made by preload() or on first use, under the lock.
    TextRecognizer& recognizerLocked();

    std::mutex lock_;
    std::unique_ptr<TextRecognizer> recognizer_;
    std::atomic<bool> loaded_{false};
    unsigned reportedFailureKinds_ = 0;
};

}  // namespace tessaray
