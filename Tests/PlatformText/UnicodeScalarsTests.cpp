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
}  // namespace tessaray
