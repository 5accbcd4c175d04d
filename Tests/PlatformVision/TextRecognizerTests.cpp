#include "Platform/Vision/TextRecognizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Vision/TextRecognitionError.h"
#include "PlatformVision/RenderedScreen.h"

namespace tessaray {
namespace {

using testing::RenderedScreen;
using testing::ScreenTheme;
using testing::ScreenWord;

constexpr int phoneWidth = 1170;
constexpr int phoneHeight = 2532;

const TextObservation* find(const std::vector<TextObservation>& lines, const std::string& text) {
    for (const TextObservation& line : lines) {
        if (line.text == text) return &line;
    }
    return nullptr;
}

std::string joined(const std::vector<TextObservation>& lines) {
    std::string out;
    for (const TextObservation& line : lines) out += "[" + line.text + "] ";
    return out;
}

// One recogniser for the suite: loading the language data is the slow part.
TextRecognizer& recognizer() {
    static TextRecognizer instance("eng+fra");
    return instance;
}

struct ScreenCase {
    const char* name;
    ScreenTheme theme;
    std::vector<ScreenWord> words;
};

// Phone-sized screens (3× scale: 13 pt text is 39 px) in English and French, light and dark,
// with light labels on filled buttons. Every word must come back with its box.
TEST(TextRecognizer, ReadsRenderedPhoneScreensWithTheirBoxes) {
    const QColor blue(0, 122, 255);
    const ScreenCase cases[] = {
        {"light English",
         ScreenTheme::light(),
         {{"Settings", 102, 60, 200, true}, {"Password", 51, 60, 700}, {"Bluetooth", 39, 60, 1300},
          {"Buy now", 51, 420, 2000, false, blue}}},
        {"dark French",
         ScreenTheme::dark(),
         {{"Réglages", 102, 60, 200, true}, {"Mot de passe", 51, 60, 700}, {"Numéro de carte", 39, 60, 1300},
          {"Envoyer", 51, 420, 2000, false, blue}}},
    };
    const TextRecognizer::Options options{0.012, 20};
    for (const ScreenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RenderedScreen screen(phoneWidth, phoneHeight, c.theme, c.words);
        const std::vector<TextObservation> lines = recognizer().recognize(screen.plane(), options);
        for (std::size_t i = 0; i < c.words.size(); ++i) {
            const TextObservation* line = find(lines, c.words[i].text);
            ASSERT_NE(line, nullptr) << c.words[i].text << " not in " << joined(lines);
            EXPECT_GE(line->confidence, 0.5f);
            EXPECT_LE(line->confidence, 1.0f);
            // The box hugs the ink: inside the word's line box, and most of its width.
            const QRect& drawn = screen.boxes()[i];
            const double left = static_cast<double>(drawn.left()) / phoneWidth;
            const double right = static_cast<double>(drawn.left() + drawn.width()) / phoneWidth;
            const double top = 1.0 - static_cast<double>(drawn.top()) / phoneHeight;
            const double bottom = 1.0 - static_cast<double>(drawn.top() + drawn.height()) / phoneHeight;
            EXPECT_NEAR(line->x, left, 0.01);
            EXPECT_NEAR(line->x + line->width, right, 0.015);
            EXPECT_GE(line->y, bottom - 0.003);
            EXPECT_LE(line->y + line->height, top + 0.003);
            EXPECT_GT(line->height, 0.5 * (top - bottom));
        }
    }
}

TEST(TextRecognizer, PicturesWithoutTextGiveNoLines) {
    for (const ScreenTheme& theme : {ScreenTheme::light(), ScreenTheme::dark()}) {
        const RenderedScreen screen(390, 844, theme, {});
        EXPECT_TRUE(recognizer().recognize(screen.plane(), {}).empty());
    }
    // Below Tesseract's smallest page, and reduced to a single pixel.
    const RenderedScreen tiny(2, 2, ScreenTheme::light(), {});
    EXPECT_TRUE(recognizer().recognize(tiny.plane(), {}).empty());
    EXPECT_TRUE(recognizer().recognize(tiny.plane(), {0.5, 1}).empty());
}

// A recognition whose result is no longer wanted, or that has run out of time, ends early.
TEST(TextRecognizer, AStopOrTheTimeLimitEndsTheRecognition) {
    const RenderedScreen screen(phoneWidth, phoneHeight, ScreenTheme::light(),
                                {{"Settings", 102, 60, 200, true}, {"Password", 51, 60, 700}});
    const auto kindOf = [&](const TextRecognizer::Options& options, std::stop_token stop) -> std::string {
        try {
            recognizer().recognize(screen.plane(), options, stop);
        } catch (const TextRecognitionError& error) {
            return error.kind() == TextRecognitionError::Kind::stopped    ? "stopped"
                   : error.kind() == TextRecognitionError::Kind::timedOut ? "timed out"
                                                                          : error.description();
        }
        return "read";
    };
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(kindOf({0.012, 20}, stopped.get_token()), "stopped");
    // Layout analysis alone takes longer than a millisecond; the first word then finds the time up.
    EXPECT_EQ(kindOf({0.012, 20, std::chrono::milliseconds(1)}, {}), "timed out");
    EXPECT_EQ(kindOf({0.012, 20, std::chrono::milliseconds(60000)}, {}), "read");
}

TEST(TextRecognizer, FailuresAreTypedErrors) {
    const RenderedScreen screen(64, 64, ScreenTheme::light(), {});
    ImagePlane unreadable = screen.plane();
    unreadable.bytesPerRow = 10;
    try {
        recognizer().recognize(unreadable, {});
        ADD_FAILURE() << "no error";
    } catch (const TextRecognitionError& error) {
        EXPECT_EQ(error.kind(), TextRecognitionError::Kind::invalidImage);
    }

    TextRecognizer missing("no-such-language");
    try {
        missing.recognize(screen.plane(), {});
        ADD_FAILURE() << "no error";
    } catch (const TextRecognitionError& error) {
        EXPECT_EQ(error.kind(), TextRecognitionError::Kind::engineUnavailable);
        EXPECT_NE(error.description().find("no-such-language"), std::string::npos);
    }
}

}  // namespace
}  // namespace tessaray
