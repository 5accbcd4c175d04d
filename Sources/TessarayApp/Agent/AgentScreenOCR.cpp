#include "TessarayApp/Agent/AgentScreenOCR.h"

#include <algorithm>
#include <cmath>

#include "Platform/Text/GraphemeClusters.h"
#include "Platform/Vision/TextRecognitionError.h"
#include "Platform/Vision/TextRecognizer.h"
#include "Support/StderrLine.h"
#include "Support/TextTrim.h"
#include "TessarayApp/Agent/AgentNumberText.h"

namespace tessaray {
namespace {

constexpr float confidenceFloor = 0.25f;
constexpr std::size_t rowCharacters = 160;
// Rows whose tops lie within this distance read as one line of text, left to right.
constexpr double sameLine = 0.02;
// Text lower than this fraction of the frame height is not looked for.
constexpr double minimumTextHeight = 0.012;
// Frames are reduced so that text of the minimum height is still this tall for Tesseract.
constexpr double readableLinePixels = 20;

double unitInterval(double value) {
    if (std::isnan(value)) return 0;
    return std::clamp(value, 0.0, 1.0);
}

bool readsBefore(const AgentRecognizedText& a, const AgentRecognizedText& b) {
    if (std::abs(a.y - b.y) > sameLine) return a.y < b.y;
    return a.x < b.x;
}

void appendNumber(std::string& out, double value) {
    // Adding 0 turns a negative zero into 0, so no "-0.000" appears.
    out += AgentNumberText::fixed(value + 0.0, 3);
}

}  // namespace

AgentScreenOCR& AgentScreenOCR::shared() {
    static AgentScreenOCR instance;
    return instance;
}

AgentScreenOCR::AgentScreenOCR() = default;
AgentScreenOCR::~AgentScreenOCR() = default;

TextRecognizer& AgentScreenOCR::recognizerLocked() {
    if (!recognizer_) {
        recognizer_ = std::make_unique<TextRecognizer>("eng+fra");
        loaded_ = true;
    }
    return *recognizer_;
}

void AgentScreenOCR::preload() {
    std::lock_guard guard(lock_);
    recognizerLocked();
}

std::vector<AgentRecognizedText> AgentScreenOCR::recognize(const PixelBuffer& frame, int maximumResults,
                                                           std::stop_token stop, std::chrono::milliseconds timeLimit) {
    // Only BGRA planes can be read; any other format goes on as an empty plane, which the
    // recogniser refuses as an unreadable picture.
    ImagePlane plane;
    if (frame.pixelFormat() == PixelBuffer::formatBGRA) {
        plane = ImagePlane{reinterpret_cast<const std::uint8_t*>(frame.data()), frame.width(), frame.height(),
                           frame.bytesPerRow(), ImagePlane::Layout::bgrx};
    }
    return recognize(plane, maximumResults, std::move(stop), timeLimit);
}

std::vector<AgentRecognizedText> AgentScreenOCR::recognize(const ImagePlane& frame, int maximumResults,
                                                           std::stop_token stop, std::chrono::milliseconds timeLimit) {
    std::lock_guard guard(lock_);
    try {
        return rows(recognizerLocked().recognize(frame, {minimumTextHeight, readableLinePixels, timeLimit}, std::move(stop)),
                    maximumResults);
    } catch (const TextRecognitionError& error) {
        if (error.kind() == TextRecognitionError::Kind::stopped) throw;
        const unsigned kind = 1u << static_cast<unsigned>(error.kind());
        if ((reportedFailureKinds_ & kind) == 0) {
            reportedFailureKinds_ |= kind;
            writeStderrLine("AgentScreenOCR: text recognition failed: " + error.description());
        }
        throw;
    }
}

std::vector<AgentRecognizedText> AgentScreenOCR::rows(const std::vector<TextObservation>& lines, int maximumResults) {
    std::vector<AgentRecognizedText> result;
    for (const TextObservation& line : lines) {
        std::string text = line.text;
        std::replace(text.begin(), text.end(), '\n', ' ');
        text = std::string(trimWhitespaceAndNewlines(text));
        if (text.empty() || !(line.confidence >= confidenceFloor)) continue;
        AgentRecognizedText row;
        row.text = GraphemeClusters::cut(text, rowCharacters);
        row.confidence = line.confidence;
        row.x = unitInterval(line.x);
        row.y = unitInterval(1.0 - (line.y + line.height));
        row.width = unitInterval(line.width);
        row.height = unitInterval(line.height);
        result.push_back(std::move(row));
    }

    // A stable insertion sort: the comparison is not a strict weak order across a chain of
    // rows each within `sameLine` of the next, which the library's sorts do not allow; this one
    // only ever moves a row past rows that it reads before.
    for (std::size_t i = 1; i < result.size(); ++i) {
        for (std::size_t j = i; j > 0 && readsBefore(result[j], result[j - 1]); --j) std::swap(result[j], result[j - 1]);
    }

    result.resize(std::min(result.size(), static_cast<std::size_t>(std::max(maximumResults, 1))));
    return result;
}

std::string AgentScreenOCR::promptText(const std::vector<AgentRecognizedText>& rows) {
    if (rows.empty()) return "No readable text detected.";
    std::string out;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const AgentRecognizedText& row = rows[index];
        if (index > 0) out += '\n';
        std::string text = row.text;
        std::replace(text.begin(), text.end(), '"', '\'');
        out += std::to_string(index + 1) + ". \"" + text + "\" center=(";
        appendNumber(out, unitInterval(row.x + row.width / 2));
        out += ',';
        appendNumber(out, unitInterval(row.y + row.height / 2));
        out += ") box=(";
        appendNumber(out, row.x);
        out += ',';
        appendNumber(out, row.y);
        out += ',';
        appendNumber(out, row.width);
        out += ',';
        appendNumber(out, row.height);
        out += ')';
    }
    return out;
}

}  // namespace tessaray
