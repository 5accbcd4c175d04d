#include "keyboard_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace tessaray_engine::keyboard_map {
namespace {

using device_services::KeyUsage;
using device_services::leftCommandUsage;
using device_services::leftControlUsage;
using device_services::leftOptionUsage;
using device_services::leftShiftUsage;
using ::testing::ElementsAre;

struct FoldCase {
  const char* input;
  const char* folded;
};

TEST(KeyboardMapFold, FoldsToTheNearestAsciiCharacter) {
  const FoldCase cases[] = {
      {"", ""},
      {"x", "x"},
      {"ab", "a"},                // only the first character counts
      {"\xC3\xA9", "e"},          // é, decomposed
      {"e\xCC\x81", "e"},         // e then a combining acute: the e alone
      {"\xC3\x85", "A"},          // Å
      {"\xC3\x9F", "s"},          // ß, from the table
      {"\xEF\xAC\x81", "f"},      // the ligature ﬁ gives f and i: the first letter wins
      {"\xD1\x8A", ""},           // Cyrillic hard sign types nothing
      {"\xD0\xAC", ""},           // Cyrillic capital soft sign
      {"\xE2\x82\xAC", "e"},      // €
      {"\xE2\x84\xA2", "t"},      // ™ is in the table before its decomposition TM is tried
      {"\xCE\xA9", "O"},          // Greek capital omega
      {"\xCF\x82", "s"},          // Greek final sigma
      {"\xD1\x91", "e"},          // ё
      {"\xD0\xA9", "S"},          // Щ
      {"\xE2\x80\xA6", "."},      // …
      {"\xC2\xA0", " "},          // no-break space
      {"\xE2\x80\x91", "-"},      // non-breaking hyphen
      {"\xE2\x80\x9C", "\""},     // “
      {"\xE2\x80\xB2", "'"},      // prime
      {"\xC7\xBF", "o"},          // ǿ: its decomposition ø is in the table
      {"\xCF\x90", "b"},          // Greek beta symbol decomposes to β
      {"\xC7\x85", "D"},          // ǅ decomposes to D, z: the first letter wins
      {"\xE2\x80\xBC", "!"},      // ‼ decomposes to !!: nothing typable, so the first
      {"\xC2\xBD", "1"},          // ½ decomposes to 1, fraction slash, 2
      {"\xE2\x85\xAB", "X"},      // Roman numeral twelve: XII
      {"\xC9\x93", "b"},          // ɓ, by its name LATIN SMALL LETTER B WITH HOOK
      {"\xC6\x81", "B"},          // Ɓ, LATIN CAPITAL LETTER B WITH HOOK
      {"\xCA\x83", ""},           // ʃ, LATIN SMALL LETTER ESH: no one-letter word
      {"\xE4\xB8\x80", ""},       // a CJK ideograph
      {"\xFF", ""},               // bad UTF-8 reads as U+FFFD, which folds to nothing
  };
  for (const FoldCase& test : cases) {
    EXPECT_EQ(fold_glyph(test.input), test.folded) << "input " << ::testing::PrintToString(std::string(test.input));
  }
}

TEST(KeyboardMapFold, CompatTableHoldsSingleCharactersToAtMostOneAsciiCharacter) {
  EXPECT_EQ(COMPAT.size(), 197u);
  std::set<char32_t> glyphs;
  int typesNothing = 0;
  for (const CompatEntry& entry : COMPAT) {
    EXPECT_TRUE(glyphs.insert(entry.glyph).second) << "twice: U+" << std::hex << static_cast<unsigned>(entry.glyph);
    EXPECT_GT(entry.glyph, 0x7Fu);
    ASSERT_LE(entry.ascii.size(), 1u);
    if (entry.ascii.empty()) {
      ++typesNothing;
    } else {
      EXPECT_LT(static_cast<unsigned char>(entry.ascii[0]), 0x80u);
    }
    // Every entry folds to its own value, whatever its decomposition would say.
    std::string glyph;
    const auto code = static_cast<std::uint32_t>(entry.glyph);
    if (code < 0x800) {
      glyph = {static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))};
    } else {
      glyph = {static_cast<char>(0xE0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
               static_cast<char>(0x80 | (code & 0x3F))};
    }
    EXPECT_EQ(fold_glyph(glyph), entry.ascii) << "U+" << std::hex << code;
  }
  EXPECT_EQ(typesNothing, 4);  // ъ ь Ъ Ь
}

struct HidCase {
  const char* glyph;
  std::optional<KeyUsage> key;
};

TEST(KeyboardMapGlyphToHid, LooksUpTheGlyphThenItsFold) {
  const auto table = device_services::usKeyboardTable();
  const HidCase cases[] = {
      {"", std::nullopt},
      {"a", KeyUsage{0x04, false}},
      {"A", KeyUsage{0x04, true}},
      {"\n", KeyUsage{0x28, false}},
      {"?", KeyUsage{0x38, true}},
      {"\xC3\xA9", KeyUsage{0x08, false}},   // é
      {"\xC3\x89", KeyUsage{0x08, true}},    // É
      {"\xE2\x80\x9C", KeyUsage{0x34, true}},  // “ folds to "
      {"\xCE\xA3", KeyUsage{0x16, true}},    // Σ folds to S
      {"\xEF\xAC\x81", KeyUsage{0x09, false}},  // ﬁ
      {"\xD1\x8A", std::nullopt},            // ъ folds to nothing
      {"\xE4\xB8\x80", std::nullopt},
  };
  for (const HidCase& test : cases) {
    EXPECT_EQ(glyph_to_hid(test.glyph, table), test.key) << ::testing::PrintToString(std::string(test.glyph));
  }
}

TEST(KeyboardMapGlyphToHid, FoldedGlyphMissingFromTheTableFallsBackToItsOtherCase) {
  // A table that only knows the lower-case letter: the capital's fold is found by case.
  const device_services::UsKey lowerOnly[] = {{"e", {0x08, false}}};
  EXPECT_EQ(glyph_to_hid("\xC3\x89", lowerOnly), (KeyUsage{0x08, false}));
  const device_services::UsKey upperOnly[] = {{"E", {0x08, true}}};
  EXPECT_EQ(glyph_to_hid("\xC3\xA9", upperOnly), (KeyUsage{0x08, true}));
}

struct ChordCase {
  std::uint16_t usage;
  const char* character;
  int mods;
  std::optional<KeyChord> chord;
};

TEST(KeyboardMapKeyChord, UsageTakesEveryModifierCharacterOnlyControlAndCommand) {
  const ChordCase cases[] = {
      {4, "", 0, KeyChord{4, {}}},
      {4, "", MOD_SHIFT | MOD_ALT, KeyChord{4, {leftShiftUsage, leftOptionUsage}}},
      {4, "x", MOD_CTRL | MOD_GUI, KeyChord{4, {leftControlUsage, leftCommandUsage}}},  // the usage wins over the character
      {0x29, "", 0xF0, KeyChord{0x29, {}}},  // upper bits of mods carry nothing
      {0, "A", MOD_ALT, KeyChord{4, {leftShiftUsage}}},
      {0, "a", MOD_SHIFT, KeyChord{4, {}}},
      {0, "a", MOD_CTRL | MOD_GUI, KeyChord{4, {leftControlUsage, leftCommandUsage}}},
      {0, "\xC3\x89", 0, KeyChord{8, {leftShiftUsage}}},     // É: shift for the capital
      {0, "\xC3\x98", 0, KeyChord{0x12, {leftShiftUsage}}},  // Ø
      {0, "\xE2\x82\xAC", 0, KeyChord{8, {}}},                // €
      {0, "\xD1\x8A", 0, std::nullopt},                        // ъ maps to nothing
      {0, "", MOD_SHIFT, std::nullopt},
  };
  for (const ChordCase& test : cases) {
    EXPECT_EQ(keyChord(test.usage, test.character, test.mods), test.chord)
        << "usage " << test.usage << " character " << ::testing::PrintToString(std::string(test.character))
        << " mods " << test.mods;
  }
}

TEST(KeyboardMapTypingMap, KeyUpReleasesWhatItsKeyDownHeld) {
  TypingMap map;
  map.press(TypingMap::token(4, ""), {4, {leftShiftUsage}});
  EXPECT_THAT(map.held(), ElementsAre(4, leftShiftUsage));
  map.release(TypingMap::token(9, ""));  // never pressed: nothing changes
  EXPECT_THAT(map.held(), ElementsAre(4, leftShiftUsage));
  map.release(TypingMap::token(4, ""));
  EXPECT_TRUE(map.held().empty());
  map.press(TypingMap::token(0, "a"), {4, {}});
  map.press(TypingMap::token(0, "A"), {4, {leftShiftUsage}});
  map.release(TypingMap::token(0, "a"));
  EXPECT_THAT(map.held(), ElementsAre(4, leftShiftUsage));  // "A" still holds usage 4
  map.clear();
  EXPECT_TRUE(map.held().empty());
}

// Fast typing rolls over: "He" with Shift let go before H is. Each key down is reported with the
// modifiers of its own press; a key pressed on its own by usage (Shift itself) stays held.
TEST(KeyboardMapTypingMap, TheModifiersAreThoseOfTheNewestPressStillHeld) {
  TypingMap map;
  map.press(TypingMap::token(0x0B, ""), {0x0B, {leftShiftUsage}});
  EXPECT_THAT(map.held(), ElementsAre(0x0B, leftShiftUsage));
  map.press(TypingMap::token(0x08, ""), {0x08, {}});
  EXPECT_THAT(map.held(), ElementsAre(0x08, 0x0B));
  map.press(TypingMap::token(0x06, ""), {0x06, {leftControlUsage}});
  EXPECT_THAT(map.held(), ElementsAre(0x06, 0x08, 0x0B, leftControlUsage));
  // The newest goes: the one before it is the newest still held.
  map.release(TypingMap::token(0x06, ""));
  EXPECT_THAT(map.held(), ElementsAre(0x08, 0x0B));
  map.release(TypingMap::token(0x08, ""));
  EXPECT_THAT(map.held(), ElementsAre(0x0B, leftShiftUsage));

  map.clear();
  map.press(TypingMap::token(leftShiftUsage, ""), {leftShiftUsage, {}});
  map.press(TypingMap::token(4, ""), {4, {}});
  EXPECT_THAT(map.held(), ElementsAre(4, leftShiftUsage));
  // Pressed again, a key is the newest once more.
  map.press(TypingMap::token(0x0B, ""), {0x0B, {leftCommandUsage}});
  map.press(TypingMap::token(4, ""), {4, {}});
  EXPECT_THAT(map.held(), ElementsAre(4, 0x0B, leftShiftUsage));
}

TEST(KeyboardMapTypingMap, TokensNameTheUsageOrTheCharacter) {
  EXPECT_EQ(TypingMap::token(4, "a"), "u:4");
  EXPECT_EQ(TypingMap::token(0, "a"), "a");
  EXPECT_EQ(TypingMap::token(0, ""), "u:0");
}

TEST(KeyboardMapButtons, ConsumerPageUsagesByName) {
  struct Expected {
    std::string_view name;
    std::uint16_t usage;
  };
  const Expected expected[] = {{"home", 64},       {"lock", 48}, {"volume-up", 233},
                               {"volume-down", 234}, {"mute", 226}, {"siri", 207}};
  ASSERT_EQ(BUTTONS.size(), std::size(expected));
  for (const Expected& button : expected) {
    const auto found = findButton(button.name);
    ASSERT_TRUE(found) << button.name;
    EXPECT_EQ(found->page, 12);
    EXPECT_EQ(found->usage, button.usage) << button.name;
  }
  EXPECT_FALSE(findButton("power"));
  EXPECT_FALSE(findButton("Home"));
  EXPECT_FALSE(findButton(""));
}

}  // namespace
}  // namespace tessaray_engine::keyboard_map
