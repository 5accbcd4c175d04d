// Every key of the three hardware layouts, written down row by row as the keyboards show them,
// against what the phone's keymap types for each usage, level by level. Usages that no row
// names must type nothing.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "LayoutKeymap.h"

namespace phonesim::testing {
namespace {

// The keys of an ISO keyboard, left to right, as USB usages.
const std::vector<std::uint16_t> numberRow{53, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 45, 46};
const std::vector<std::uint16_t> topRow{20, 26, 8, 21, 23, 28, 24, 12, 18, 19, 47, 48};
const std::vector<std::uint16_t> homeRow{4, 22, 7, 9, 10, 11, 13, 14, 15, 51, 52, 49};
const std::vector<std::uint16_t> bottomRow{100, 29, 27, 6, 25, 5, 17, 16, 54, 55, 56};
const std::array<const std::vector<std::uint16_t>*, 4> rows{&numberRow, &topRow, &homeRow, &bottomRow};

// One row as printed on the keys: a character per key (UTF-8), a space for a key that types
// nothing at that level.
struct PrintedRow {
  std::string_view plain;
  std::string_view shifted;
};

struct LevelKey {
  std::uint16_t usage;
  bool shift;
  std::string_view text;
};

struct LayoutCase {
  KeyboardLayout layout;
  std::array<PrintedRow, 4> rows;  // number, top, home and bottom row
  std::vector<LevelKey> dead;      // accents that wait for the next key (listed in the rows too)
  std::vector<LevelKey> option;    // what the option level types
};

std::ostream& operator<<(std::ostream& out, const LayoutCase& c) {
  return out << keyboardLayoutName(c.layout);
}

std::vector<std::string> characters(std::string_view utf8) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    out.emplace_back(utf8.substr(i, length));
    i += length;
  }
  return out;
}

struct Expected {
  std::string text;
  bool dead = false;
};
using Level = std::tuple<std::uint16_t, bool, bool>;  // usage, shift, option

std::map<Level, Expected> expectedKeys(const LayoutCase& c) {
  std::map<Level, Expected> keys;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (const bool shift : {false, true}) {
      const auto printed = characters(shift ? c.rows[r].shifted : c.rows[r].plain);
      EXPECT_EQ(printed.size(), rows[r]->size()) << "row " << r << (shift ? " shifted" : " plain");
      for (std::size_t k = 0; k < printed.size() && k < rows[r]->size(); ++k) {
        if (printed[k] != " ") keys[{(*rows[r])[k], shift, false}] = Expected{printed[k]};
      }
    }
  }
  keys[{44, false, false}] = Expected{" "};
  keys[{44, true, false}] = Expected{" "};
  for (const LevelKey& key : c.dead) {
    auto found = keys.find({key.usage, key.shift, false});
    EXPECT_TRUE(found != keys.end() && found->second.text == key.text) << "dead key " << key.usage;
    if (found != keys.end()) found->second.dead = true;
  }
  for (const LevelKey& key : c.option) keys[{key.usage, key.shift, true}] = Expected{std::string(key.text)};
  return keys;
}

class Keymap : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Keymap, EveryKeyTypesWhatTheKeyboardShows) {
  const LayoutKeymap& keymap = LayoutKeymap::forLayout(GetParam().layout);
  const auto expected = expectedKeys(GetParam());
  for (std::uint16_t usage = 0; usage < 256; ++usage) {
    for (const bool shift : {false, true}) {
      for (const bool option : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "usage " << usage << (shift ? " shift" : "")
                                          << (option ? " option" : ""));
        const auto typed = keymap.output(usage, shift, option);
        const auto want = expected.find({usage, shift, option});
        if (want == expected.end()) {
          EXPECT_FALSE(typed) << "types \"" << typed->text << "\"";
          continue;
        }
        ASSERT_TRUE(typed) << "types nothing instead of \"" << want->second.text << "\"";
        EXPECT_EQ(typed->text, want->second.text);
        EXPECT_EQ(typed->dead, want->second.dead);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Keymap,
    ::testing::Values(
        // US: the ISO key beside the left shift is not on the US board.
        LayoutCase{KeyboardLayout::us,
                   {{{"`1234567890-=", "~!@#$%^&*()_+"},
                     {"qwertyuiop[]", "QWERTYUIOP{}"},
                     {"asdfghjkl;'\\", "ASDFGHJKL:\"|"},
                     {" zxcvbnm,./", " ZXCVBNM<>?"}}},
                   {},
                   {}},
        // French AZERTY: symbols on the number row (digits with shift), ^ and ¨ dead on the key
        // right of p, ` dead right of ù; option with à types @.
        LayoutCase{KeyboardLayout::fr,
                   {{{"@&é\"'(§è!çà)-", "#1234567890°_"},
                     {"azertyuiop^$", "AZERTYUIOP¨*"},
                     {"qsdfghjklmù`", "QSDFGHJKLM%£"},
                     {"<wxcvbn,;:=", ">WXCVBN?./+"}}},
                   {{47, false, "^"}, {47, true, "¨"}, {49, false, "`"}},
                   {{39, false, "@"}}},
        // German QWERTZ: ^ dead left of 1, ´ and ` dead right of ß; option types @ € [ ] | \ { }.
        LayoutCase{KeyboardLayout::de,
                   {{{"^1234567890ß´", "°!\"§$%&/()=?`"},
                     {"qwertzuiopü+", "QWERTZUIOPÜ*"},
                     {"asdfghjklöä#", "ASDFGHJKLÖÄ'"},
                     {"<yxcvbnm,.-", ">YXCVBNM;:_"}}},
                   {{53, false, "^"}, {46, false, "´"}, {46, true, "`"}},
                   {{15, false, "@"},
                    {8, false, "€"},
                    {34, false, "["},
                    {35, false, "]"},
                    {36, false, "|"},
                    {36, true, "\\"},
                    {37, false, "{"},
                    {38, false, "}"}}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) {
      return std::string(keyboardLayoutName(info.param.layout));
    });

}  // namespace
}  // namespace phonesim::testing
