#include "Platform/Text/UnicodeScalars.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {

TEST(UnicodeScalarsTest, FirstScalar) {
    const std::pair<std::string, std::optional<char32_t>> cases[] = {
        {"", std::nullopt},
        {"ab", U'a'},
        {"\u00E9t\u00E9", 0xE9},
        {"\U0001F600", 0x1F600},
        {"\xC3", std::nullopt},          // truncated sequence
        {"\xC0\x80", std::nullopt},      // overlong form
        {"\xED\xA0\x80", std::nullopt},  // encoded surrogate
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE("\"" + text + "\"");
        EXPECT_EQ(UnicodeScalars::first(text), expected);
    }
}

TEST(UnicodeScalarsTest, Utf8OfAScalar) {
    const std::pair<char32_t, std::string> cases[] = {
        {U'a', "a"}, {0xE9, "\u00E9"}, {0x20AC, "\u20AC"}, {0x1F600, "\U0001F600"},
        // No scalar: the replacement character.
        {0xD800, "\uFFFD"}, {0x110000, "\uFFFD"},
    };
    for (const auto& [scalar, expected] : cases) {
        SCOPED_TRACE(static_cast<unsigned>(scalar));
        EXPECT_EQ(UnicodeScalars::utf8(scalar), expected);
    }
}

TEST(UnicodeScalarsTest, Names) {
    const std::pair<char32_t, std::string> cases[] = {
        {U'a', "LATIN SMALL LETTER A"},
        {0x24D0, "CIRCLED LATIN SMALL LETTER A"},
        {0x1F600, "GRINNING FACE"},
        {0x4E2D, "CJK UNIFIED IDEOGRAPH-4E2D"},
        {0xE000, ""},      // private use
        {0xD800, ""},      // surrogate
        {0x110000, ""},    // beyond Unicode
    };
    for (const auto& [scalar, expected] : cases) {
        SCOPED_TRACE(static_cast<unsigned>(scalar));
        EXPECT_EQ(UnicodeScalars::name(scalar), expected);
    }
}

}  // namespace
TEST(UnicodeScalarsTest, AllScalarsWithIllFormedBytesReadAsReplacements) {
    EXPECT_EQ(UnicodeScalars::all(""), U"");
    EXPECT_EQ(UnicodeScalars::all("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), U"a\u00E9\u20AC\U0001F600");
    // A stray continuation byte and a sequence cut short each read as U+FFFD, then go on.
    EXPECT_EQ(UnicodeScalars::all("\x80x\xE2\x82"), U"\uFFFDx\uFFFD\uFFFD");
}

TEST(UnicodeScalarsTest, ControlAndFormatCategories) {
    const struct {
        char32_t scalar;
        bool expected;
    } cases[] = {
        {U'\t', true},      {U'\x1B', true},     {U'\x7F', true},   {U'\u0085', true}, {U'\u00AD', true},
        {U'\u200B', true},  {U'\uFEFF', true},   {U'\U000E0001', true}, {U'a', false}, {U' ', false},
        {U'\u20AC', false}, {U'\uF700', false}, {U'\uFFFD', false}, {0x110000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.scalar));
        EXPECT_EQ(UnicodeScalars::isControlOrFormat(c.scalar), c.expected);
    }
}

}  // namespace tessaray
