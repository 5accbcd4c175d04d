/*
 * Checks the mapping from a glyph to a key usage and its flag, first on chosen pairs and refused
 * glyphs, then by walking the table of keys itself.
 */
#include "us_keyboard.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tessaray_engine::device_services {
namespace {

TEST(UsKeyboardTest, GlyphsMapToUsLayoutUsages) {
  struct Case {
    std::string_view glyph;
    std::optional<KeyUsage> expected;
  };
  // The empty string, two characters and a two-byte UTF-8 letter must give no usage rather than
  // that of their first byte.
  const Case cases[] = {
      {"a", KeyUsage{0x04, false}}, {"A", KeyUsage{0x04, true}},   {"z", KeyUsage{0x1D, false}},
      {"1", KeyUsage{0x1E, false}}, {"!", KeyUsage{0x1E, true}},   {"0", KeyUsage{0x27, false}},
      {")", KeyUsage{0x27, true}},  {"\n", KeyUsage{0x28, false}}, {"\t", KeyUsage{0x2B, false}},
      {" ", KeyUsage{0x2C, false}}, {"_", KeyUsage{0x2D, true}},   {"\\", KeyUsage{0x31, false}},
      {"\"", KeyUsage{0x34, true}}, {"~", KeyUsage{0x35, true}},   {"?", KeyUsage{0x38, true}},
      {"", std::nullopt},           {"ab", std::nullopt},          {"\xC3\xA9", std::nullopt},
      {"#", KeyUsage{0x20, true}},  {"`", KeyUsage{0x35, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.glyph));
    EXPECT_EQ(usKeyUsage(c.glyph), c.expected);
  }
}

TEST(UsKeyboardTest, EveryPrintableAsciiCharacterHasExactlyOneEntry) {
  std::set<std::string_view> glyphs;
  for (const UsKey& entry : usKeyboardTable()) {
    EXPECT_EQ(entry.glyph.size(), 1u);
    // insert reports false for a glyph already seen, so a duplicate entry fails here.
    EXPECT_TRUE(glyphs.insert(entry.glyph).second) << entry.glyph;
    EXPECT_LT(entry.key.usage, leftControlUsage);
  }
  // Stops before 0x7F, the largest value of a signed char, so c cannot overflow.
  for (char c = 0x20; c < 0x7F; ++c) EXPECT_TRUE(glyphs.contains(std::string_view(&c, 1))) << c;
}

}  // namespace
}  // namespace tessaray_engine::device_services
