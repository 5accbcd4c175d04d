#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Imaging/ImagePlane.h"
#include "Platform/Imaging/ImageScaler.h"
#include "Platform/Vision/TextObservation.h"

namespace tesseract {
class TessBaseAPI;
}

namespace tessaray {

// On-device text recognition of BGRA/BGRX pictures with Tesseract 5: the LSTM engine in sparse-
// text page mode (screens hold scattered labels, not paragraphs), one observation per text
// line. Tesseract binarises the picture as a whole and so loses light text on a darker fill
// (a white label on a blue button of a white screen): the grey picture is read twice, as it is
// and with light strokes lifted into dark ones (`liftLightText`), and the second reading adds
// the lines that the first did not cover. Lines of
// the first reading come first, each reading in Tesseract's order. A Tesseract handle is not
// thread-safe: one recogniser serves one thread at a time, and its owner keeps it behind a lock.
class TextRecognizer {
public:
    struct Options {
        // The height, as a fraction of the picture height, of the smallest text looked for.
        // With `readableLinePixels` it sets how far the picture is reduced before recognition:
        // so far that text of this height is still `readableLinePixels` tall, never enlarged.
        // Large frames then cost far less while the text looked for stays readable. Tesseract has
        // no size floor of its own, and its boxes hug the ink, so lines are not filtered by it.
        double minimumTextHeight = 0;
        double readableLinePixels = 0;  // 0: recognise at full size
        // For both readings together; the lines of the first stand when the second runs out of
        // time. 0: no limit.
        std::chrono::milliseconds timeLimit{0};
    };

    // `languages` as Tesseract names them, joined with "+" ("eng+fra"). A recogniser whose
    // engine cannot be loaded is still made: each recognition then throws `engineUnavailable`.
    explicit TextRecognizer(const std::string& languages = "eng+fra");
    ~TextRecognizer();
    TextRecognizer(const TextRecognizer&) = delete;
    TextRecognizer& operator=(const TextRecognizer&) = delete;

    // The text lines of the picture; an empty list when it holds none. Throws
    // `TextRecognitionError`. Tesseract looks at `stop` between words (its layout analysis, the
    // first part of each reading, cannot be interrupted), and a stopped recognition throws
    // `stopped`.
    std::vector<TextObservation> recognize(const ImagePlane& picture, const Options& options, std::stop_token stop = {});

private:
    struct Watch;
    std::vector<TextObservation> readLines(const ScaledImage& gray, Watch& watch);

    std::unique_ptr<tesseract::TessBaseAPI> api_;
    std::string loadFailure_;
    ImageScaler scaler_;
};

}  // namespace tessaray
