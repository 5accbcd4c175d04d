/*
 * Checks the way from text found on a screen to the numbered list put into a prompt.
 * AgentScreenOCR::rows cleans, filters, turns, sorts and cuts the recogniser's lines, and
 * promptText writes the resulting rows out. Both are tried on hand-made input, where exact results
 * can be given. The last tests call recognize, which does the whole way from a frame: one draws a
 * screen and compares the rows with the drawn boxes, the other passes a picture that cannot be
 * read.
 */
#include "TessarayApp/Agent/AgentScreenOCR.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <locale>
#include <string>
#include <vector>

#include "Platform/Vision/TextRecognitionError.h"
#include "PlatformVision/RenderedScreen.h"

namespace tessaray {
namespace {

// A line as the recogniser reports it: box with the origin at the bottom left.
TextObservation line(std::string text, float confidence, double x, double bottom, double width = 0.2, double height = 0.02) {
    return TextObservation{std::move(text), confidence, x, bottom, width, height};
}

std::vector<std::string> texts(const std::vector<AgentRecognizedText>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.text);
    return out;
}

TEST(AgentScreenOCRRows, CleansFiltersAndCutsTexts) {
    std::string twoHundred;
    for (int i = 0; i < 200; ++i) twoHundred += "\u00e9";  // two bytes each: the cut counts characters
    const std::vector<TextObservation> lines = {
        line("Wi-Fi\nNetwork", 0.9f, 0.1, 0.9),
        line("  Bluetooth \n", 0.9f, 0.1, 0.8),
        line("Too unsure", 0.2499f, 0.1, 0.7),
        line("Just sure", 0.25f, 0.1, 0.6),
        line(" \n  ", 0.9f, 0.1, 0.5),
        line("", 0.9f, 0.1, 0.45),
        line(twoHundred, 0.9f, 0.1, 0.4),
        line("Not a number", std::nanf(""), 0.1, 0.3),
    };
    // The limit of 0.25 is inclusive. NaN fails every ordered comparison, so a filter that drops
    // what is below 0.25 would let it through; the filter has to keep what reaches the limit.
    // Lines that are blank after trimming go too, and the long text is cut to 160 characters, here
    // 320 bytes.
    const auto rows = AgentScreenOCR::rows(lines, 48);
    std::string hundredSixty;
    for (int i = 0; i < 160; ++i) hundredSixty += "\u00e9";
    EXPECT_EQ(texts(rows), (std::vector<std::string>{"Wi-Fi Network", "Bluetooth", "Just sure", hundredSixty}));
    EXPECT_FLOAT_EQ(rows[2].confidence, 0.25f);
}

TEST(AgentScreenOCRRows, TurnsBoxesToTheTopLeftAndClampsThem) {
    struct Case {
        TextObservation line;
        double x, y, width, height;
    };
    // The top is 1 − bottom − height, so the first box gives 1 − 0.75 − 0.05 = 0.2. The second
    // gives 1 − 0.98 − 0.05 = −0.03, which is raised to 0, and its width of 1.5 is lowered to 1. A
    // value that is not a number becomes 0 and leaves the width beside it alone.
    const Case cases[] = {
        {line("plain", 1, 0.1, 0.75, 0.3, 0.05), 0.1, 0.2, 0.3, 0.05},
        {line("past the edges", 1, -0.1, 0.98, 1.5, 0.05), 0.0, 0.0, 1.0, 0.05},
        {line("not numbers", 1, std::nan(""), std::nan(""), 0.2, std::nan("")), 0.0, 0.0, 0.2, 0.0},
    };
    for (const Case& c : cases) {
        const auto rows = AgentScreenOCR::rows({c.line}, 1);
        ASSERT_EQ(rows.size(), 1u) << c.line.text;
        EXPECT_NEAR(rows[0].x, c.x, 1e-12) << c.line.text;
        EXPECT_NEAR(rows[0].y, c.y, 1e-12) << c.line.text;
        EXPECT_NEAR(rows[0].width, c.width, 1e-12) << c.line.text;
        EXPECT_NEAR(rows[0].height, c.height, 1e-12) << c.line.text;
    }
}

TEST(AgentScreenOCRRows, SortsIntoReadingOrderAndKeepsTheLimit) {
    // Tops (from the top) as listed: bottom = 1 − top − height, height 0.02.
    const auto at = [](std::string text, double x, double top) { return line(std::move(text), 0.9f, x, 1 - top - 0.02); };
    // 0.100 and 0.115 are one line, ordered by x; 0.125 is the next line.
    EXPECT_EQ(texts(AgentScreenOCR::rows({at("right", 0.6, 0.100), at("left", 0.1, 0.115)}, 48)),
              (std::vector<std::string>{"left", "right"}));
    // With the pair above, this places the limit for one line somewhere between 0.015 and 0.025 of
    // the height.
    EXPECT_EQ(texts(AgentScreenOCR::rows({at("lower", 0.1, 0.125), at("upper", 0.6, 0.100)}, 48)),
              (std::vector<std::string>{"upper", "lower"}));
    // Equal keys keep the recogniser's order.
    EXPECT_EQ(texts(AgentScreenOCR::rows({at("first", 0.1, 0.3), at("second", 0.1, 0.3), at("top", 0.5, 0.1)}, 48)),
              (std::vector<std::string>{"top", "first", "second"}));

    std::vector<TextObservation> many;
    // All 60 share one line, and x falls from 0.9 to 0.31, so the last one added is the leftmost.
    // A cut to 48 before the sort would lose it. A limit below one still gives one row.
    for (int i = 0; i < 60; ++i) many.push_back(at("row " + std::to_string(i), 0.9 - i * 0.01, 0.5));
    const std::pair<int, std::size_t> limits[] = {{48, 48}, {0, 1}, {-3, 1}, {100, 60}};
    for (const auto& [limit, count] : limits) {
        const auto rows = AgentScreenOCR::rows(many, limit);
        ASSERT_EQ(rows.size(), count) << limit;
        EXPECT_EQ(rows[0].text, "row 59") << "the cut comes after the sort";
    }
}

// A numeric punctuation with a comma, for the C++ global locale (this machine has no comma-
// decimal C locale to install).
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The grouping is a byte of value 3, not the digit, and means groups of three.
    std::string do_grouping() const override { return "\3"; }
};

TEST(AgentScreenOCRPrompt, GoldenTextUnderACommaDecimalLocale) {
    // The locale owns the new facet and deletes it. Both locales belong to the whole process, so
    // they are put back before the first check, and other tests do not inherit the comma.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    // Copied into a string, because a later setlocale call may overwrite the text behind the
    // returned pointer.
    const std::string savedC = std::setlocale(LC_NUMERIC, nullptr);
    // The first installed name wins. With none installed the C locale stays as it was, and the
    // test covers the C++ locale alone.
    for (const char* name : {"fr_FR.UTF-8", "de_DE.UTF-8", "fr_FR.utf8"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) break;
    }
    const std::vector<AgentRecognizedText> rows = {
        {"Settings", 0.9f, 0.1, 0.2, 0.3, 0.05},
        {"Say \"hi\"", 0.9f, 0.9, 0.95, 0.3, 0.1},  // centre past the edges: clamped
        {"1234", 0.9f, 0.0005, 0.00049, 1.0, 0.0},
    };
    // The first centre is 0.1 + 0.3 / 2 = 0.250 and 0.2 + 0.05 / 2 = 0.225. In the second row the
    // centre is clamped, while the box is printed as given. In the third, 0.0005 prints as 0.001
    // and 0.00049 as 0.000.
    const std::string prompt = AgentScreenOCR::promptText(rows);
    std::setlocale(LC_NUMERIC, savedC.c_str());
    std::locale::global(saved);
    EXPECT_EQ(prompt,
              "1. \"Settings\" center=(0.250,0.225) box=(0.100,0.200,0.300,0.050)\n"
              "2. \"Say 'hi'\" center=(1.000,1.000) box=(0.900,0.950,0.300,0.100)\n"
              "3. \"1234\" center=(0.500,0.000) box=(0.001,0.000,1.000,0.000)");
    EXPECT_EQ(rows[1].text, "Say \"hi\"");
    EXPECT_EQ(AgentScreenOCR::promptText({}), "No readable text detected.");
}

TEST(AgentScreenOCRRecognition, ReadsAFrameIntoRowsInReadingOrder) {
    using testing::ScreenWord;
    // The words stand in the expected reading order, because the loop below pairs row i with drawn
    // box i. Ten pixels of 2532 are about 0.004 of the height, well within one line.
    const std::vector<ScreenWord> words = {
        {"Annuler", 51, 60, 300},
        {"Supprimer", 51, 760, 310},  // the same line, a little lower: after "Annuler"
        {"Mot de passe", 51, 60, 900},
        {"Buy now", 51, 420, 1500, false, QColor(0, 122, 255)},
    };
    const testing::RenderedScreen screen(1170, 2532, testing::ScreenTheme::light(), words);
    const QImage& image = screen.image();
    const auto frame = PixelBuffer::copyOf(image.constBits(),
                                           PixelBuffer::Geometry{image.width(), image.height(),
                                                                 static_cast<std::size_t>(image.bytesPerLine()),
                                                                 PixelBuffer::formatBGRA});
    ASSERT_TRUE(frame);
    AgentScreenOCR ocr;
    const auto rows = ocr.recognize(*frame, 48);
    ASSERT_EQ(texts(rows), (std::vector<std::string>{"Annuler", "Supprimer", "Mot de passe", "Buy now"}));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const QRect& drawn = screen.boxes()[i];
        // The slack is about 12 pixels across and 8 down. Rows still measured from the bottom
        // would fail here: "Annuler", near 0.12 from the top, would land near 0.88.
        EXPECT_NEAR(rows[i].x, drawn.left() / 1170.0, 0.01) << rows[i].text;
        EXPECT_GE(rows[i].y, drawn.top() / 2532.0 - 0.003) << rows[i].text;
        EXPECT_LE(rows[i].y + rows[i].height, (drawn.top() + drawn.height()) / 2532.0 + 0.003) << rows[i].text;
        EXPECT_GE(rows[i].confidence, 0.25f);
    }
    EXPECT_EQ(ocr.recognize(*frame, 0).size(), 1u);
}

TEST(AgentScreenOCRRecognition, EachKindOfFailureIsWrittenOnce) {
    AgentScreenOCR ocr;
    ::testing::internal::CaptureStderr();
    // The same object is used for all three attempts: the exception comes each time, but the
    // message is written once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_THROW(ocr.recognize(PixelBuffer(), 48), TextRecognitionError);
    }
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, "AgentScreenOCR: text recognition failed: The picture cannot be read.\n");
}

}  // namespace
}  // namespace tessaray
