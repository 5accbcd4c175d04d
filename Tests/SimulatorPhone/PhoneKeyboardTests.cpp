/*
 * Types chords on a simulated phone and compares its text, held keys and counters with what the
 * reports should have caused. The layout table goes through the fixture's type(), which releases
 * everything after each chord, while some later tests send single reports so that keys stay held
 * between them. The tests that type open the text app first, since keys without a focused field
 * are only counted as ignored. The last test needs no phone and checks the layout names alone.
 */
#include "PhoneFixture.h"

namespace phonesim::testing {
namespace {

// Modifiers are sent as ordinary usages among the held keys, not as a bit mask, so a chord such as
// {shift, 4} is simply two held keys.
constexpr std::uint16_t shift = 225;
constexpr std::uint16_t rightShift = 229;
constexpr std::uint16_t option = 226;
constexpr std::uint16_t rightOption = 230;

using Chords = std::vector<std::vector<std::uint16_t>>;

struct TypingCase {
  KeyboardLayout layout;
  Chords chords;
  std::string expected;
};

// Printed in failure messages and in the test list that ctest reads, so control characters and
// backslashes are written out.
std::ostream& operator<<(std::ostream& out, const TypingCase& c) {
  out << keyboardLayoutName(c.layout) << " types ";
  for (const char ch : c.expected) {
    // A newline becomes the two characters \n, which keeps a case's description on one line.
    if (ch == '\n') {
      out << "\\n";
    } else if (ch == '\t') {
      out << "\\t";
    } else if (ch == '\\') {
      out << "<backslash>";
    } else {
      out << ch;
    }
  }
  return out;
}

// The layout is part of the phone's configuration, so it goes to the base constructor before the
// test body runs.
class Typing : public PhoneFixture, public ::testing::WithParamInterface<TypingCase> {
 protected:
  Typing() : PhoneFixture(PhoneConfig{.layout = GetParam().layout}) {}
};

TEST_P(Typing, ChordsTypeTheLayoutsCharacters) {
  open(std::string(PhoneModel::textAppBundleIdentifier));
  // The empty report after each chord lets the same key type again in the next one. A waiting
  // accent has to survive that release.
  type(GetParam().chords);
  EXPECT_EQ(phone.state().typedText, GetParam().expected);
}

// In the French accent case, 47 waits as ^: with 8 it gives ê, with space (44) a bare ^, and with
// 5, which takes no accent, both ^ and b. In the last German case the three backspaces remove the
// newline, then the a, then nothing, so only ß and the keypad's newline remain.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Typing,
    ::testing::Values(
        // US QWERTY.
        TypingCase{KeyboardLayout::us, {{4}, {shift, 4}, {29}, {rightShift, 29}}, "aAzZ"},
        TypingCase{KeyboardLayout::us, {{30}, {39}, {shift, 30}, {shift, 31}, {shift, 39}}, "10!@)"},
        TypingCase{KeyboardLayout::us, {{45}, {shift, 45}, {46}, {shift, 46}, {47}, {shift, 48}, {49}, {shift, 49}},
                   "-_=+[}\\|"},
        TypingCase{KeyboardLayout::us, {{51}, {shift, 51}, {52}, {shift, 52}, {53}, {shift, 53}}, ";:'\"`~"},
        TypingCase{KeyboardLayout::us, {{54}, {shift, 54}, {55}, {shift, 55}, {56}, {shift, 56}}, ",<.>/?"},
        TypingCase{KeyboardLayout::us, {{11}, {44}, {40}, {43}, {26}}, "h \n\tw"},
        // French AZERTY: a/q and z/w swapped, m beside l, symbols on the digit row.
        TypingCase{KeyboardLayout::fr, {{20}, {4}, {26}, {29}, {51}, {shift, 20}, {shift, 51}}, "aqzwmAM"},
        TypingCase{KeyboardLayout::fr, {{30}, {31}, {32}, {33}, {34}, {35}, {36}, {37}, {38}, {39}},
                   "&é\"'(§è!çà"},
        TypingCase{KeyboardLayout::fr, {{shift, 30}, {shift, 35}, {shift, 39}}, "160"},
        TypingCase{KeyboardLayout::fr, {{16}, {shift, 16}, {54}, {shift, 54}, {55}, {shift, 55}, {56}, {shift, 56}},
                   ",?;.:/=+"},
        TypingCase{KeyboardLayout::fr, {{option, 39}, {rightOption, 39}, {53}, {52}, {shift, 52}}, "@@@ù%"},
        TypingCase{KeyboardLayout::fr, {{47}, {8}, {47}, {shift, 24}, {shift, 47}, {18}, {47}, {44}, {47}, {5}},
                   "êÛö^^b"},
        // Backspace drops a pending accent.
        TypingCase{KeyboardLayout::fr, {{47}, {42}, {8}}, "e"},
        // German QWERTZ: y/z swapped, ß and umlauts, "-" beside the full stop.
        TypingCase{KeyboardLayout::de, {{28}, {29}, {shift, 28}, {shift, 29}}, "zyZY"},
        TypingCase{KeyboardLayout::de, {{30}, {39}, {shift, 30}, {shift, 32}, {shift, 36}, {shift, 39}}, "10!§/="},
        TypingCase{KeyboardLayout::de, {{56}, {shift, 56}, {45}, {shift, 45}, {54}, {shift, 54}, {55}, {shift, 55}},
                   "-_ß?,;.:"},
        TypingCase{KeyboardLayout::de, {{47}, {51}, {52}, {shift, 47}, {48}, {shift, 48}, {49}}, "üöäÜ+*#"},
        TypingCase{KeyboardLayout::de, {{option, 15}, {option, 37}, {option, 38}, {option, shift, 36}}, "@{}\\"},
        TypingCase{KeyboardLayout::de, {{46}, {8}, {shift, 46}, {4}, {53}, {24}}, "éàû"},
        // Backspace removes whole characters, and does nothing on an empty field; return and
        // keypad enter end the line.
        TypingCase{KeyboardLayout::de, {{4}, {45}, {47}, {42}}, "aß"},
        TypingCase{KeyboardLayout::de, {{4}, {40}, {42}, {42}, {42}, {45}, {88}}, "ß\n"}));

class Keyboard : public PhoneFixture {
 protected:
  void SetUp() override { open(std::string(PhoneModel::textAppBundleIdentifier)); }
  // Replaces the whole set of held keys and leaves it held, unlike type(), so a test can overlap
  // keys.
  void report(std::vector<std::uint16_t> usages) {
    now += 10 * ms;
    phone.keyboardReport(usages, now);
  }
};

TEST_F(Keyboard, OnlyNewlyPressedUsagesTypeAndModifiersAloneTypeNothing) {
  report({4});
  report({4});     // still held: no repeat
  report({4, 5});  // a second key while the first is held
  report({5});
  report({shift});
  // Shift was already down, so 6 is the only new key here and types C.
  report({shift, 6});
  report({6, shift});  // the same set in another order
  report({});
  EXPECT_EQ(phone.state().typedText, "abC");
  // Repeated, reordered and empty reports count too, which makes eight although only three
  // characters were typed.
  EXPECT_EQ(phone.state().counters.keyReports, 8u);
  // The doubled 7 is one key: it types a single D and is held once. Shift applies although it
  // comes after the key in the report.
  report({7, 7, shift});
  EXPECT_EQ(phone.state().heldUsages, (std::vector<std::uint16_t>{7, shift}));
  EXPECT_EQ(phone.state().typedText, "abCD");
}

TEST_F(Keyboard, ShortcutsUnmappedKeysAndUnfocusedTypingAreIgnoredAndCounted) {
  type({{227, 25}, {224, 4}, {57}, {100}});  // command-V, control-A, caps lock, the ISO key on US
  EXPECT_EQ(phone.state().typedText, "");
  // One per chord: the command and control keys held with 25 and 4 are not counted themselves.
  EXPECT_EQ(phone.state().counters.keysIgnored, 4u);

  type({{4}});
  // Home takes the focus from the field, so the next key is the fifth ignored one and never
  // reaches the text.
  pressButton(64);
  type({{5}});
  EXPECT_EQ(phone.state().counters.keysIgnored, 5u);
  EXPECT_FALSE(phone.state().textFieldFocused);
  // The text stays with the app.
  open(std::string(PhoneModel::textAppBundleIdentifier));
  EXPECT_TRUE(phone.state().textFieldFocused);
  EXPECT_EQ(phone.state().typedText, "a");
  EXPECT_EQ(phone.state().counters.charactersTyped, 1u);
}

TEST_F(Keyboard, TheFieldStopsAtItsLimit) {
  std::vector<std::vector<std::uint16_t>> chords;
  // The loop makes 131082 chords of one ASCII character each, twice the field's 65536 bytes and
  // ten more.
  for (int i = 0; i < 2 * 64 * 1024 + 10; ++i) chords.push_back({static_cast<std::uint16_t>(i % 2 == 0 ? 4 : 5)});
  type(chords);
  const PhoneState state = phone.state();
  EXPECT_EQ(state.typedText.size(), 64u * 1024);
  // Keys past the limit are dropped and counted, here 131082 - 65536 = 65546, and the text already
  // typed stays.
  EXPECT_EQ(state.counters.keysIgnored, chords.size() - 64 * 1024);
}

TEST(KeyboardLayoutNames, ParseAndNameRoundTrip) {
  for (const KeyboardLayout layout : {KeyboardLayout::us, KeyboardLayout::fr, KeyboardLayout::de}) {
    EXPECT_EQ(parseKeyboardLayout(keyboardLayoutName(layout)), layout);
  }
  // Names must match exactly: another case, a trailing space or an empty name gives no layout
  // instead of a default.
  for (const char* bad : {"", "US", "uk", "fr ", "physical"}) EXPECT_FALSE(parseKeyboardLayout(bad)) << bad;
}

}  // namespace
}  // namespace phonesim::testing
