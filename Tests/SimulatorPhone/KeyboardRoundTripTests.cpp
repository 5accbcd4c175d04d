// The desktop's keyboard translator and the phone typing its chords: for each layout, every
// character the translator resolves, pressed as its chord on a phone set to that layout, types
// the character the translator meant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ControlKit/KeyboardTranslator.h"
#include "LayoutKeymap.h"
#include "PhoneFixture.h"
#include "Platform/Text/UnicodeScalars.h"
#include "TestSupport/EnvironmentScope.h"

namespace phonesim::testing {
namespace {

using tessaray::KeyboardTranslator;

struct RoundTripCase {
  KeyboardTranslator::PhoneLayout translatorLayout;
  KeyboardLayout phoneLayout;
};

std::ostream& operator<<(std::ostream& out, const RoundTripCase& c) {
  return out << keyboardLayoutName(c.phoneLayout);
}

// The translator's modifier bits as the left-hand modifier keys.
std::vector<std::uint16_t> chordUsages(const KeyboardTranslator::Chord& chord) {
  constexpr std::pair<std::uint8_t, std::uint16_t> modifiers[] = {{1, 225}, {2, 224}, {4, 226}, {8, 227}};
  std::vector<std::uint16_t> usages;
  for (const auto& [bit, usage] : modifiers) {
    if (chord.mods & bit) usages.push_back(usage);
  }
  usages.push_back(chord.usage);
  return usages;
}

// Every ASCII character a keyboard sends, every character the translator folds, and the Latin-1
// letters and signs with the euro sign, where the accented letters are.
std::vector<std::string> candidateCharacters() {
  std::vector<std::string> out{"\t", "\n", "\r", "\u20AC", "\u1E9E"};
  for (char c = 0x20; c < 0x7F; ++c) out.emplace_back(1, c);
  for (const auto& [character, replacement] : KeyboardTranslator::compat()) out.push_back(character);
  for (char32_t scalar = 0xA0; scalar <= 0xFF; ++scalar) out.push_back(tessaray::UnicodeScalars::utf8(scalar));
  return out;
}

class RoundTrip : public PhoneFixture, public ::testing::WithParamInterface<RoundTripCase> {
 protected:
  RoundTrip() : PhoneFixture(PhoneConfig{.layout = GetParam().phoneLayout}) {
    // The layout line goes nowhere rather than to the system log.
    KeyboardTranslator::setLogSink([](const std::string&) {});
    environment_.set("TESSARAY_KB_PHONE", std::string(KeyboardTranslator::rawValue(GetParam().translatorLayout)));
    environment_.set("TESSARAY_KB_PASTE", std::nullopt);
  }

 private:
  tessaray::testing::EnvironmentScope environment_;
};

// What the translator types is the character itself, except what reads the same as an ASCII
// character (typographic quotes, dashes, spaces), which is typed as that character.
TEST_P(RoundTrip, EveryResolvedCharacterTypesItself) {
  ASSERT_EQ(KeyboardTranslator::phoneLayout(), GetParam().translatorLayout);
  open(std::string(PhoneModel::textAppBundleIdentifier));
  for (const std::string& character : candidateCharacters()) {
    const auto chords = KeyboardTranslator::resolveSequence(character, 0);
    if (chords.empty()) continue;  // left to the paste fallback
    const bool control = static_cast<unsigned char>(character[0]) < 0x20;
    SCOPED_TRACE(::testing::Message() << (control ? "character " + std::to_string(character[0]) : "\"" + character + "\"")
                                      << " as " << chords.size() << " chords, the first usage " << chords.front().usage
                                      << " mods " << static_cast<int>(chords.front().mods));
    const std::size_t before = phone.state().typedText.size();
    std::vector<std::vector<std::uint16_t>> reports;
    for (const auto& chord : chords) reports.push_back(chordUsages(chord));
    type(reports);
    const std::string typed = phone.state().typedText.substr(before);
    const bool folded = character.size() > 1 && chords.size() == 1 && chords.front().token != character;
    if (folded) {
      EXPECT_EQ(KeyboardTranslator::compat().at(character), chords.front().token);
      EXPECT_EQ(typed, chords.front().token);
    } else {
      // Return and line feed both end the line.
      EXPECT_EQ(typed, character == "\r" ? "\n" : character);
    }
  }
}

// The other way round: a character that the phone's layout has a key for is typed with one of
// its keys, not pasted, and the translator tells what each key types as the phone has it.
TEST_P(RoundTrip, EveryKeyOfTheLayoutIsUsed) {
  const LayoutKeymap& keymap = LayoutKeymap::forLayout(GetParam().phoneLayout);
  for (std::uint16_t usage = 4; usage <= 100; ++usage) {
    for (const int level : {0, 1, 4, 5}) {
      const bool shift = level & 1;
      const bool option = level & 4;
      const auto output = keymap.output(usage, shift, option);
      // Shift and space type a space too; the translator types it without shift.
      if (!output || (usage == 44 && shift)) continue;
      SCOPED_TRACE(::testing::Message() << "\"" << output->text << "\" on usage " << usage << " with mods " << level);
      const auto there = KeyboardTranslator::output(GetParam().translatorLayout, {usage, shift, option});
      if (output->dead) {
        EXPECT_EQ(there, (KeyboardTranslator::Output{std::string(output->text), true}));
        continue;
      }
      const auto chords = KeyboardTranslator::resolveSequence(output->text, 0);
      ASSERT_EQ(chords.size(), 1u);
      const auto typed = keymap.output(chords.front().usage, chords.front().mods & 1, chords.front().mods & 4);
      ASSERT_TRUE(typed);
      EXPECT_EQ(typed->text, output->text);
      // French "@" has two keys; the translator knows the plain one.
      if (there) EXPECT_EQ(there->text, output->text);
      EXPECT_TRUE(there || output->text == "@") << "no character on this key";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RoundTrip,
    ::testing::Values(RoundTripCase{KeyboardTranslator::PhoneLayout::us, KeyboardLayout::us},
                      RoundTripCase{KeyboardTranslator::PhoneLayout::fr, KeyboardLayout::fr},
                      RoundTripCase{KeyboardTranslator::PhoneLayout::de, KeyboardLayout::de}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) {
      return std::string(keyboardLayoutName(info.param.phoneLayout));
    });

}  // namespace
}  // namespace phonesim::testing
