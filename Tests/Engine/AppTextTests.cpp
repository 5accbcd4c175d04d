// The Unicode helpers behind app lookup: the normalised key, trimming and cutting by characters,
// and the quoted literal of messages.

#include <gtest/gtest.h>

#include "unicode_text.h"

namespace tessaray_engine {
namespace {

TEST(AppText, NormalisedKeyComposesFoldsAndCollapsesWhiteSpace) {
  const struct {
    const char* text;
    const char* key;
  } cases[] = {
      {"Safari", "safari"},
      {"\xEF\xBC\xB3\xEF\xBD\x81\xEF\xBD\x86\xEF\xBD\x81\xEF\xBD\x92\xEF\xBD\x89", "safari"},  // full-width letters
      {"Stra\xC3\x9F" "e", "strasse"},                                                       // ß folds to ss
      {"\xEF\xAC\x81nder", "finder"},                                                        // the fi ligature
      {"  Google \t\n Maps  ", "google maps"},
      {"\xC2\xA0Notes\xE2\x80\x83", "notes"},                // no-break space, em space
      {"Cafe\xCC\x81", "caf\xC3\xA9"},                       // e and a combining acute compose
      {"\xE2\x84\xAB", "\xC3\xA5"},                          // the angstrom sign
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& entry : cases) EXPECT_EQ(normalisedKey(entry.text), entry.key) << entry.text;
}

TEST(AppText, TrimCountAndCutWorkOnCharacters) {
  EXPECT_EQ(trimmedText("\xE3\x80\x80 Notes\n\xC2\x85"), "Notes");  // ideographic space, next line
  EXPECT_EQ(trimmedText("a b"), "a b");
  EXPECT_EQ(trimmedText(" \n "), "");
  EXPECT_EQ(characterCount("\xC3\xA9t\xC3\xA9"), 3u);
  EXPECT_EQ(characterCount("\xF0\x9F\x98\x80"), 1u);
  EXPECT_EQ(characterPrefix("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
  EXPECT_EQ(characterPrefix("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(characterPrefix("abc", 10), "abc");
  EXPECT_EQ(caseFolded("MAPS \xC3\x84"), "maps \xC3\xA4");
}

TEST(AppText, QuotedLiteralEscapesWhatDoesNotPrint) {
  const struct {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"Notes", "'Notes'"},
      {"", "''"},
      {"it's", "\"it's\""},                       // a single quote alone: double quotes
      {"say \"hi\"", "'say \"hi\"'"},             // a double quote alone: single quotes
      {"it's \"x\"", "'it\\'s \"x\"'"},           // both: single quotes, the single one escaped
      {"a\\b", "'a\\\\b'"},
      {"a\tb\nc\rd", "'a\\tb\\nc\\rd'"},
      {"\x07\x1b\x7f", "'\\x07\\x1b\\x7f'"},
      {"\xC2\x85\xC2\xA0", "'\\x85\\xa0'"},        // next line (control), no-break space (separator)
      {"a\xE2\x80\x8B" "b", "'a\\u200bb'"},        // zero-width space (format)
      {"\xE2\x80\xA8", "'\\u2028'"},               // line separator
      {"\xEE\x80\x80", "'\\ue000'"},               // private use
      {"\xF3\xB0\x80\x80", "'\\U000f0000'"},       // private use above the basic plane
      {"Caf\xC3\xA9 \xF0\x9F\x98\x80", "'Caf\xC3\xA9 \xF0\x9F\x98\x80'"},  // printable: as it is
      {"\xFF", "'\xEF\xBF\xBD'"},                  // a byte that is not UTF-8
  };
  for (const auto& entry : cases) EXPECT_EQ(quotedLiteral(entry.text), entry.quoted) << entry.text;
}

}  // namespace
}  // namespace tessaray_engine
