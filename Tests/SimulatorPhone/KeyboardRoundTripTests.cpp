// The desktop's keyboard translator and the phone typing its chords: for each layout, every
// character the translator resolves, pressed as its chord on a phone set to that layout, types
// the character the translator meant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ControlKit/KeyboardTranslator.h"
#include "PhoneFixture.h"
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

// Every ASCII character a keyboard sends, and every character the translator folds to ASCII.
std::vector<std::string> candidateCharacters() {
  std::vector<std::string> out{"\t", "\n", "\r"};
  for (char c = 0x20; c < 0x7F; ++c) out.emplace_back(1, c);
  for (const auto& [character, replacement] : KeyboardTranslator::compat()) out.push_back(character);
  return out;
}

class RoundTrip : public PhoneFixture, public ::testing::WithParamInterface<RoundTripCase> {
 protected:
  RoundTrip() : PhoneFixture(PhoneConfig{.layout = GetParam().phoneLayout}) {
    // The layout line goes nowhere rather than to the system log.
    KeyboardTranslator::setLogSink([](const std::string&) {});
    environment_.set("TESSARAY_KB_PHONE", std::string(KeyboardTranslator::rawValue(GetParam().translatorLayout)));
  }

 private:
  tessaray::testing::EnvironmentScope environment_;
};

TEST_P(RoundTrip, EveryResolvedCharacterTypesItself) {
  ASSERT_EQ(KeyboardTranslator::phoneLayout(), GetParam().translatorLayout);
  open(std::string(PhoneModel::textAppBundleIdentifier));
  for (const std::string& character : candidateCharacters()) {
    const auto chord = KeyboardTranslator::resolve(character, 0);
    if (!chord) continue;  // left to the paste fallback
    const bool control = static_cast<unsigned char>(character[0]) < 0x20;
    SCOPED_TRACE(::testing::Message() << (control ? "character " + std::to_string(character[0]) : "\"" + character + "\"")
                                      << " as usage " << chord->usage << " mods " << static_cast<int>(chord->mods));
    const std::size_t before = phone.state().typedText.size();
    type({chordUsages(*chord)});
    const std::string typed = phone.state().typedText.substr(before);
    // Return and line feed both end the line.
    EXPECT_EQ(typed, chord->token == "\r" ? "\n" : chord->token);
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
