#include "Platform/Vision/TextRecognizer.h"

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Platform/Imaging/ImagingError.h"
#include "Platform/Vision/LightTextLift.h"
#include "Platform/Vision/TextRecognitionError.h"

namespace tessaray {
namespace {

// Two boxes read the same text when their overlap covers most of the smaller one.
bool overlapsMostly(const TextObservation& a, const TextObservation& b) {
    const double across = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const double down = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    if (across <= 0 || down <= 0) return false;
    const double smaller = std::min(a.width * a.height, b.width * b.height);
    return across * down >= 0.5 * smaller;
}

// Wider than the strokes of text at the size recognition runs at (readable lines of about 20
// pixels, titles up to three times that), narrower than the fill of a button around its label.
constexpr int strokeRadius = 8;

// Paints the line's box, and a margin around it, white.
void blank(ScaledImage& gray, const TextObservation& line) {
    constexpr int margin = 4;
    const int left = std::max(0, static_cast<int>(std::floor(line.x * gray.width)) - margin);
    const int right = std::min(gray.width, static_cast<int>(std::ceil((line.x + line.width) * gray.width)) + margin);
    const int top = std::max(0, static_cast<int>(std::floor((1 - line.y - line.height) * gray.height)) - margin);
    const int bottom = std::min(gray.height, static_cast<int>(std::ceil((1 - line.y) * gray.height)) + margin);
    for (int y = top; y < bottom; ++y) {
        std::uint8_t* row = gray.pixels.data() + static_cast<std::size_t>(y) * gray.bytesPerRow;
        std::fill(row + left, row + std::max(left, right), std::uint8_t{255});
    }
}

}  // namespace

// What Tesseract asks between words: whether to go on.
struct TextRecognizer::Watch {
    std::stop_token stop;
    tesseract::ETEXT_DESC monitor;

    Watch(std::stop_token token, std::chrono::milliseconds limit) : stop(std::move(token)) {
        monitor.cancel = [](void* watch, int) { return static_cast<Watch*>(watch)->stop.stop_requested(); };
        monitor.cancel_this = this;
        if (limit.count() > 0) monitor.set_deadline_msecs(static_cast<std::int32_t>(std::min<std::int64_t>(limit.count(), INT32_MAX)));
    }
    void throwIfStopped() const {
        if (stop.stop_requested()) throw TextRecognitionError(TextRecognitionError::Kind::stopped, "The recognition was stopped.");
    }
};

TextRecognizer::TextRecognizer(const std::string& languages) : api_(std::make_unique<tesseract::TessBaseAPI>()) {
    // Tesseract's LSTM runs its loops on OpenMP threads that spin while they wait for work: on a
    // busy machine a 50 ms recognition then takes seconds. Recognitions never overlap here, and
    // one thread reads a phone screen fast enough, so OpenMP regions run on the calling thread
    // (process-wide; Tesseract is the process's only OpenMP user).
    omp_set_max_active_levels(0);
    // Tesseract prints its progress and warnings (an unknown resolution, empty pages) through
    // its own debug channel; that is not ours to show.
    api_->SetVariable("debug_file", "/dev/null");
    // No language correction: the dictionaries would bend labels, codes and names towards
    // words; screens are read as they are.
    const std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg"};
    const std::vector<std::string> values = {"0", "0"};
    if (api_->Init(nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
        loadFailure_ = "Tesseract could not load the language data \"" + languages + "\".";
        api_.reset();
        return;
    }
    api_->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
}

TextRecognizer::~TextRecognizer() = default;

std::vector<TextObservation> TextRecognizer::recognize(const ImagePlane& picture, const Options& options,
                                                       std::stop_token stop) {
    if (!api_) throw TextRecognitionError(TextRecognitionError::Kind::engineUnavailable, loadFailure_);
    if (!picture.isValid()) {
        throw TextRecognitionError(TextRecognitionError::Kind::invalidImage, "The picture cannot be read.");
    }

    double factor = 1;
    if (options.minimumTextHeight > 0 && options.readableLinePixels > 0) {
        factor = std::min(1.0, options.readableLinePixels / (options.minimumTextHeight * picture.height));
    }
    const int width = std::max(1, static_cast<int>(std::lround(picture.width * factor)));
    const int height = std::max(1, static_cast<int>(std::lround(picture.height * factor)));
    ScaledImage gray;
    try {
        gray = scaler_.scaleToGray(picture, width, height);
    } catch (const ImagingError& error) {
        throw TextRecognitionError(TextRecognitionError::Kind::invalidImage, error.description());
    }

    Watch watch(std::move(stop), options.timeLimit);
    std::vector<TextObservation> lines = readLines(gray, watch);
    if (watch.monitor.deadline_exceeded()) return lines;
    const std::size_t firstReading = lines.size();
    liftLightText(gray, strokeRadius);
    // Dark text that the first reading has already read comes out of the lift as a tangle of
    // light gaps: blank it, so that the second reading neither stalls on it nor reads it again.
    for (const TextObservation& line : lines) blank(gray, line);
    std::vector<TextObservation> second;
    try {
        second = readLines(gray, watch);
    } catch (const TextRecognitionError& error) {
        if (error.kind() != TextRecognitionError::Kind::timedOut) throw;
    }
    for (TextObservation& line : second) {
        const bool covered = std::any_of(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(firstReading),
                                         [&](const TextObservation& other) { return overlapsMostly(line, other); });
        if (!covered) lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<TextObservation> TextRecognizer::readLines(const ScaledImage& gray, Watch& watch) {
    watch.throwIfStopped();
    api_->SetImage(gray.pixels.data(), gray.width, gray.height, 1, static_cast<int>(gray.bytesPerRow));
    // Without a resolution Tesseract guesses one from the picture; phone text sizes are given in
    // pixels, so a fixed value keeps its size heuristics the same for every frame.
    api_->SetSourceResolution(300);
    // A stop during the layout analysis, which Tesseract does not interrupt, is seen after it.
    if (api_->Recognize(&watch.monitor) != 0 || watch.stop.stop_requested()) {
        api_->Clear();
        watch.throwIfStopped();
        if (watch.monitor.deadline_exceeded())
            throw TextRecognitionError(TextRecognitionError::Kind::timedOut, "The recognition ran out of time.");
        throw TextRecognitionError(TextRecognitionError::Kind::recognitionFailed, "Tesseract could not read the picture.");
    }

    std::vector<TextObservation> lines;
    std::unique_ptr<tesseract::ResultIterator> iterator(api_->GetIterator());
    if (iterator) {
        do {
            int left = 0, top = 0, right = 0, bottom = 0;
            if (!iterator->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
            std::unique_ptr<char[]> text(iterator->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!text) continue;
            TextObservation line;
            line.text = text.get();
            // Tesseract ends every line with a line feed of its own.
            while (!line.text.empty() && line.text.back() == '\n') line.text.pop_back();
            line.confidence = std::clamp(iterator->Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
            line.x = static_cast<double>(left) / gray.width;
            line.width = static_cast<double>(right - left) / gray.width;
            line.height = static_cast<double>(bottom - top) / gray.height;
            line.y = 1.0 - static_cast<double>(bottom) / gray.height;
            lines.push_back(std::move(line));
        } while (iterator->Next(tesseract::RIL_TEXTLINE));
    }
    api_->Clear();
    return lines;
}

}  // namespace tessaray
