#include <cmath>

#include "PhoneFixture.h"

namespace phonesim::testing {
namespace {
namespace phone_search_tests {

const std::string home(PhoneModel::homeBundleIdentifier);
const std::string notes(PhoneModel::textAppBundleIdentifier);
const std::string settings(PhoneModel::listAppBundleIdentifier);
const std::string safari = "com.apple.mobilesafari";

// A point given as fractions of the screen, as the application's scripts give them.
TouchPoint at(double x, double y) {
  return {static_cast<std::uint16_t>(std::lround(x * 65535)), static_cast<std::uint16_t>(std::lround(y * 65535))};
}
const TouchPoint searchPill = at(0.5, 0.82);
const TouchPoint topHit = at(0.18, 0.18);
const TouchPoint cancel = at(0.92, 0.07);

constexpr std::uint16_t returnKey = 40;
constexpr std::uint16_t backspace = 42;
constexpr std::uint16_t leftCommand = 227;
constexpr std::uint16_t vKey = 25;

// The US usages of lower-case letters and the space.
std::vector<std::vector<std::uint16_t>> keysOf(std::string_view text) {
  std::vector<std::vector<std::uint16_t>> chords;
  for (const char c : text) {
    if (c == ' ') {
      chords.push_back({44});
    } else if (c >= 'A' && c <= 'Z') {
      chords.push_back({225, static_cast<std::uint16_t>(4 + (c - 'A'))});
    } else {
      chords.push_back({static_cast<std::uint16_t>(4 + (c - 'a'))});
    }
  }
  return chords;
}

class Search : public PhoneFixture {
 protected:
  void openSearch() {
    tap(searchPill);
    ASSERT_EQ(phone.state().overlay, Overlay::search);
  }
  std::vector<std::string> hitNames() const {
    std::vector<std::string> names;
    for (const std::string& bundle : phone.state().searchHits) {
      for (const PhoneApp& app : phone.apps())
        if (app.bundleIdentifier == bundle) names.push_back(app.name);
    }
    return names;
  }
  void paste(const std::optional<std::string>& clipboard) {
    const std::vector<std::uint16_t> chord{leftCommand, vKey};
    now += 10 * ms;
    phone.keyboardReport({leftCommand}, now);
    now += 10 * ms;
    phone.keyboardReport(chord, now, clipboard);
    now += 10 * ms;
    phone.keyboardReport({}, now);
  }
};

TEST_F(Search, TypedTextListsTheMatchingAppsBestFirst) {
  struct Case {
    const char* typed;
    std::vector<std::string> hits;
  };
  const std::vector<Case> cases{
      {"notes", {"Notes"}},
      {"Note", {"Notes", "Notebook"}},
      {"SETTINGS", {"Settings"}},
      // Names that begin with the text come before those that only hold it.
      {"ma", {"Mail", "Maps"}},
      {"ca", {"Camera", "Calendar"}},
      {"me", {"Messages", "Camera"}},
      {"  safari ", {"Safari"}},
      {"zzz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    openSearch();
    type(keysOf(c.typed));
    EXPECT_EQ(phone.state().searchText, c.typed);
    EXPECT_EQ(hitNames(), c.hits);
    pressButton(64);
    ASSERT_EQ(phone.state().overlay, Overlay::none);
  }
}

// The application's open-by-name script: home, the pill, Clear and Backspaces, the name, the top
// hit, a tap lower down, Return.
TEST_F(Search, TheOpenScriptsGesturesOpenTheNamedApp) {
  tap(cancel);
  openSearch();
  type({{156}});
  for (int i = 0; i < 12; ++i) type({{backspace}});
  type(keysOf("Settings"));
  EXPECT_EQ(phone.state().searchHits, (std::vector<std::string>{settings}));
  tap(topHit);
  wait(900);
  EXPECT_EQ(phone.frontBundleIdentifier(), settings);
  EXPECT_EQ(phone.state().overlay, Overlay::none);
  EXPECT_EQ(phone.state().searchText, "");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].bundleIdentifier, settings);
  EXPECT_EQ(phone.state().counters.launches, 1u);
}

TEST_F(Search, ReturnOpensTheTopHitAndBackspaceWidensTheHits) {
  openSearch();
  type(keysOf("Notes"));
  type({{backspace}});
  EXPECT_EQ(hitNames(), (std::vector<std::string>{"Notes", "Notebook"}));
  type(keysOf("b"));
  EXPECT_EQ(hitNames(), (std::vector<std::string>{"Notebook"}));
  type({{returnKey}});
  wait(400);
  EXPECT_EQ(phone.frontBundleIdentifier(), "com.example.notebook");
}

TEST_F(Search, NoHitOpensNothing) {
  openSearch();
  type(keysOf("nowhere"));
  type({{returnKey}});
  tap(topHit);
  wait(1000);
  EXPECT_EQ(phone.frontBundleIdentifier(), home);
  EXPECT_EQ(phone.state().overlay, Overlay::search);
  EXPECT_EQ(phone.state().counters.launches, 0u);
}

TEST_F(Search, CancelHomeAndASwipeUpCloseItAndItReopensEmpty) {
  const std::vector<std::pair<const char*, std::function<void()>>> closers{
      {"cancel", [&] { tap(cancel); }},
      {"home button", [&] { pressButton(64); }},
      {"swipe up", [&] { path({{0, true, 32768, 64000}, {20, true, 32768, 56000}, {40, false, 32768, 50000}}); }},
  };
  for (const auto& [name, close] : closers) {
    SCOPED_TRACE(name);
    openSearch();
    type(keysOf("mail"));
    close();
    EXPECT_EQ(phone.state().overlay, Overlay::none);
    EXPECT_EQ(phone.frontBundleIdentifier(), home);
    EXPECT_EQ(phone.state().searchText, "");
    EXPECT_TRUE(phone.state().searchHits.empty());
  }
  openSearch();
  EXPECT_EQ(phone.state().searchText, "");
}

TEST_F(Search, ThePillIsOnlyOnTheHomeScreen) {
  open(safari);
  tap(searchPill);
  EXPECT_EQ(phone.state().overlay, Overlay::none);
  // Off the home screen, the top hit's place opens nothing either.
  tap(topHit);
  wait(1000);
  EXPECT_EQ(phone.frontBundleIdentifier(), safari);
}

TEST_F(Search, CommandVPastesTheClipboardIntoTheFocusedField) {
  open(notes);
  type(keysOf("a"));
  paste(std::string("h\xC3\xA9llo\nworld"));
  EXPECT_EQ(phone.state().typedText, "ah\xC3\xA9llo\nworld");
  EXPECT_EQ(phone.state().counters.pastes, 1u);
  const std::uint64_t ignored = phone.state().counters.keysIgnored;
  // Nothing on the clipboard: nothing pasted, the key ignored.
  paste(std::nullopt);
  paste(std::string());
  EXPECT_EQ(phone.state().typedText, "ah\xC3\xA9llo\nworld");
  EXPECT_EQ(phone.state().counters.keysIgnored, ignored + 2);
  // Other command chords stay ignored shortcuts.
  type({{leftCommand, 4}});
  EXPECT_EQ(phone.state().typedText, "ah\xC3\xA9llo\nworld");
  EXPECT_EQ(phone.state().counters.pastes, 1u);
}

TEST_F(Search, PasteIntoTheSearchFieldKeepsItOnOneLine) {
  openSearch();
  paste(std::string("Sett\nings"));
  EXPECT_EQ(phone.state().searchText, "Sett ings");
  EXPECT_TRUE(phone.state().searchHits.empty());
  type({{backspace}, {backspace}, {backspace}, {backspace}, {backspace}});
  paste(std::string("ings"));
  EXPECT_EQ(hitNames(), (std::vector<std::string>{"Settings"}));
}

TEST_F(Search, OnlyANewCommandVInAFocusedFieldAsksForTheClipboard) {
  EXPECT_FALSE(phone.pastes({leftCommand, vKey})) << "no field on the home screen";
  open(notes);
  EXPECT_TRUE(phone.pastes({leftCommand, vKey}));
  EXPECT_TRUE(phone.pastes({vKey, 231}));
  EXPECT_FALSE(phone.pastes({vKey}));
  EXPECT_FALSE(phone.pastes({224, vKey}));
  phone.keyboardReport({leftCommand, vKey}, now, std::string("x"));
  EXPECT_FALSE(phone.pastes({leftCommand, vKey})) << "V is still held";
  EXPECT_EQ(phone.state().typedText, "x");
}

TEST_F(Search, AChangedLayoutTypesItsOwnCharacters) {
  open(notes);
  type({{20}});
  phone.setKeyboardLayout(KeyboardLayout::fr);
  type({{20}});
  EXPECT_EQ(phone.state().typedText, "qa");
  EXPECT_EQ(phone.config().layout, KeyboardLayout::fr);
}

}  // namespace phone_search_tests
}  // namespace
}  // namespace phonesim::testing
