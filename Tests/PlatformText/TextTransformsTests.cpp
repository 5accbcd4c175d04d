#include "Platform/Text/TextTransforms.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using Transform = std::function<std::optional<std::string>(std::string_view)>;

struct TransformCase {
    const char* transform;
    Transform apply;
    std::string input;
    std::string expected;
};

TEST(TextTransformsTest, TransformsText) {
    const Transform strip = TextTransforms::stripDiacritics;
    const Transform latin = TextTransforms::toLatin;
    const Transform marks = TextTransforms::stripCombiningMarks;
    const Transform nfc = TextTransforms::nfc;
    const Transform nfkc = TextTransforms::nfkc;
    const Transform fold = TextTransforms::caseFold;
    const TransformCase cases[] = {
        {"stripDiacritics", strip, "\u00C5ngstr\u00F6m", "Angstrom"},
        {"stripDiacritics", strip, "e\u0301", "e"},
        {"stripDiacritics", strip, "\u00F8", "\u00F8"},                   // a letter of its own, no mark
        {"stripDiacritics", strip, "\u0915\u093E", "\u0915\u093E"},       // a spacing mark stays
        {"stripDiacritics", strip, "a\u20DD", "a\u20DD"},                 // an enclosing mark stays
        {"stripDiacritics", strip, "\u0301", ""},
        {"stripDiacritics", strip, "", ""},
        {"stripCombiningMarks", marks, "\u0915\u093E", "\u0915"},
        {"stripCombiningMarks", marks, "a\u20DD", "a"},
        {"stripCombiningMarks", marks, "\u00E7a", "ca"},
        {"toLatin", latin, "\u041C\u043E\u0441\u043A\u0432\u0430", "Moskva"},
        {"toLatin", latin, "\u03B1\u03B2\u03B3", "abg"},
        {"toLatin", latin, "\u3042\u308A\u304C\u3068\u3046", "arigatou"},
        {"toLatin", latin, "\u4E2D", "zh\u014Dng"},
        {"toLatin", latin, "plain ASCII", "plain ASCII"},
        {"nfc", nfc, "e\u0301", "\u00E9"},
        {"nfc", nfc, "\uFB01", "\uFB01"},  // a compatibility form stays
        {"nfkc", nfkc, "\uFB01", "fi"},
        {"nfkc", nfkc, "\u2460", "1"},
        {"nfkc", nfkc, "\uFF21", "A"},
        {"nfkc", nfkc, "e\u0301", "\u00E9"},
        {"caseFold", fold, "Stra\u00DFe", "strasse"},
        {"caseFold", fold, "\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.transform) + " of \"" + c.input + "\"");
        EXPECT_EQ(c.apply(c.input), std::optional<std::string>(c.expected));
    }
}

TEST(TextTransformsTest, RefusesInvalidUTF8) {
    for (const std::string bad : {"\xFF", "a\xC3", "\xC0\x80", "\xED\xA0\x80"}) {
        EXPECT_EQ(TextTransforms::stripDiacritics(bad), std::nullopt);
        EXPECT_EQ(TextTransforms::toLatin(bad), std::nullopt);
        EXPECT_EQ(TextTransforms::stripCombiningMarks(bad), std::nullopt);
        EXPECT_EQ(TextTransforms::nfc(bad), std::nullopt);
        EXPECT_EQ(TextTransforms::nfkc(bad), std::nullopt);
        EXPECT_EQ(TextTransforms::caseFold(bad), std::nullopt);
    }
}

// The shared transliterators serve every thread; under ThreadSanitizer this shows an unguarded one.
TEST(TextTransformsTest, SharedTransliteratorsServeConcurrentCallers) {
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; ++i) {
                if (TextTransforms::toLatin("\u0436\u0443\u043A") != std::optional<std::string>("\u017Euk")) ++failures[t];
                if (TextTransforms::stripDiacritics("\u00E9t\u00E9") != std::optional<std::string>("ete")) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const int failed : failures) EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace tessaray
