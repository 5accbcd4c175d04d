/*
 * Drives the phone's app search by touch and keyboard reports and checks its state after each
 * step. Most tests start on the home screen, tap the pill to open the search, type chords made by
 * keysOf, and read the hits, the overlay, the keyboard flag and the launch counter. The keyboard
 * flag decides what a tap means: with it up, a tap on a hit puts the keyboard down, and a second
 * one opens the app. The later tests cover pasting, where the clipboard travels with the report
 * that presses V, and a change of layout.
 */
#include <cmath>

#include "PhoneFixture.h"

namespace phonesim::testing {
namespace {
namespace phone_search_tests {

const std::string home(PhoneModel::homeBundleIdentifier);
const std::string notes(PhoneModel::textAppBundleIdentifier);
const std::string safari = "com.apple.mobilesafari";

// A point given as fractions of the screen, as the application's scripts give them.
TouchPoint at(double x, double y) {
  // Touch coordinates run from 0 to 65535, so fractions must stay between 0 and 1 to fit. 0.5
  // gives 32767.5, rounded to 32768, and 0.82 gives 53739.
  return {static_cast<std::uint16_t>(std::lround(x * 65535)), static_cast<std::uint16_t>(std::lround(y * 65535))};
}
const TouchPoint searchPill = at(0.5, 0.82);
const TouchPoint topHit = at(0.18, 0.18);
const TouchPoint cancel = at(0.92, 0.07);
const TouchPoint openKey = at(0.78, 0.9);

constexpr std::uint16_t returnKey = 40;
constexpr std::uint16_t backspace = 42;
constexpr std::uint16_t leftCommand = 227;
constexpr std::uint16_t vKey = 25;

// The US usages of lower-case letters and the space.
std::vector<std::vector<std::uint16_t>> keysOf(std::string_view text) {
  // Each inner list is one chord, its keys held together. Letters count up from 4, so 'v' is 4 +
  // 21 = 25, and 'S' becomes {225, 22} with shift. The text may hold just letters and spaces;
  // another character would come out as a meaningless usage.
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
  // Needs the home screen in front. A failed ASSERT here returns from this helper and not from the
  // calling test.
  void openSearch() {
    tap(searchPill);
    ASSERT_EQ(phone.state().overlay, Overlay::search);
  }
  // Keeps the order of the hits, so tests can check the ranking by name. A hit whose identifier
  // matches no app adds no name and shows up as a shorter list.
  std::vector<std::string> hitNames() const {
    std::vector<std::string> names;
    for (const std::string& bundle : phone.state().searchHits) {
      for (const PhoneApp& app : phone.apps())
        if (app.bundleIdentifier == bundle) names.push_back(app.name);
    }
    return names;
  }
  // Three reports 10 ms apart: Command alone, Command with V and the clipboard, then nothing held.
  // The release matters, because a V still held does not count as a new paste. No value and an
  // empty string are separate inputs.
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
  // Case does not matter, and the spaces around "  safari " are ignored in matching though the
  // search text keeps them. "me" begins Messages but sits inside Camera, which therefore comes
  // second. Camera before Calendar shows that equal matches are not sorted by the alphabet.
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
    // Closes the search, so that the next case starts from the home screen with an empty field.
    pressButton(64);
    ASSERT_EQ(phone.state().overlay, Overlay::none);
  }
}

// The end of the application's open-by-name script: after the name, a tap on the top hit, a tap
// where the keyboard's open key is, then Return, each well apart. The app opens once and none of
// the three acts inside it.
TEST_F(Search, TheOpenScriptsLastStepsOpenTheAppOnceAndTouchNothingInIt) {
  for (const char* name : {"Settings", "Notes"}) {
    SCOPED_TRACE(name);
    // No search is open at this point, so the tap must leave the home screen as it is for
    // openSearch.
    tap(cancel);
    openSearch();
    type({{156}});
    // More backspaces than there are characters: on an empty field they must do no harm.
    for (int i = 0; i < 12; ++i) type({{backspace}});
    type(keysOf(name));
    const std::string wanted = phone.state().searchHits.at(0);
    // Taken after the typing, and the events are cleared with it, so the differences below belong
    // to the last three steps alone.
    const PhoneState before = phone.state();
    events.clear();
    wait(1500);
    // With the keyboard up this tap just puts it down; the next one lands where the open key was
    // and finds nothing; Return then opens the top hit. That makes one launch from three acts.
    tap(topHit);
    wait(900);
    tap(openKey);
    wait(350);
    type({{returnKey}});
    wait(900);
    const PhoneState after = phone.state();
    EXPECT_EQ(after.frontBundleIdentifier, wanted);
    EXPECT_EQ(after.overlay, Overlay::none);
    EXPECT_EQ(after.counters.launches, before.counters.launches + 1);
    // ASSERT, because the next line reads the second event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].bundleIdentifier, wanted);
    // -1 means no list row was picked, and the unchanged text and count show that Return did not
    // reach the opened app as a typed character.
    EXPECT_EQ(after.selectedListRow, -1);
    EXPECT_EQ(after.typedText, before.typedText);
    EXPECT_EQ(after.counters.charactersTyped, before.counters.charactersTyped);
    pressButton(64);
  }
}

// What a tap finds in the search for "note" (Notes, then Notebook in the row under it), with the
// keyboard up as the search opens, and after a tap on the hits has put it down.
TEST_F(Search, ATapOpensAHitOnlyOnceTheKeyboardIsDown) {
  // The space bar and the open key share the height 0.9 and differ in x alone, so the two cases
  // show that the place on the keyboard's row matters.
  const TouchPoint notebookRow = at(0.5, 0.29);
  const TouchPoint spaceBar = at(0.5, 0.9);
  const TouchPoint field = at(0.3, 0.075);
  struct Case {
    const char* name;
    bool keyboardUp;
    TouchPoint point;
    std::string opens;  // empty: the search stays
    bool keyboardAfter;
  };
  const std::vector<Case> cases{
      {"top hit, keyboard up", true, topHit, "", false},
      {"second hit, keyboard up", true, notebookRow, "", false},
      {"open key", true, openKey, notes, false},
      {"space bar", true, spaceBar, "", true},
      {"field, keyboard up", true, field, "", true},
      {"top hit, keyboard down", false, topHit, notes, false},
      {"second hit, keyboard down", false, notebookRow, "com.example.notebook", false},
      {"where the open key was", false, openKey, "", false},
      {"field, keyboard down", false, field, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openSearch();
    type(keysOf("note"));
    ASSERT_TRUE(phone.state().searchKeyboard);
    if (!c.keyboardUp) {
      // The middle of the screen puts the keyboard down without opening a hit.
      tap(at(0.5, 0.5));
      ASSERT_FALSE(phone.state().searchKeyboard);
    }
    // Read just before the tap, since earlier cases have already raised the counter.
    const std::uint64_t launches = phone.state().counters.launches;
    tap(c.point);
    wait(400);
    const PhoneState after = phone.state();
    if (c.opens.empty()) {
      EXPECT_EQ(after.overlay, Overlay::search);
      EXPECT_EQ(after.searchText, "note");
      EXPECT_EQ(after.searchKeyboard, c.keyboardAfter);
      EXPECT_EQ(after.counters.launches, launches);
    } else {
      EXPECT_EQ(after.frontBundleIdentifier, c.opens);
      EXPECT_EQ(after.counters.launches, launches + 1);
    }
    pressButton(64);
    ASSERT_EQ(phone.state().overlay, Overlay::none);
  }
}

TEST_F(Search, ReturnOpensTheTopHitWithTheKeyboardDownAndTypingBringsItBack) {
  openSearch();
  type(keysOf("mai"));
  tap(topHit);
  ASSERT_FALSE(phone.state().searchKeyboard);
  // Typing goes on from the text that was there, so the field now holds "mail", and the keyboard
  // is up again.
  type(keysOf("l"));
  EXPECT_TRUE(phone.state().searchKeyboard);
  tap(topHit);
  type({{returnKey}});
  wait(400);
  EXPECT_EQ(phone.frontBundleIdentifier(), "com.apple.mobilemail");
}

TEST_F(Search, ReturnOpensTheTopHitAndBackspaceWidensTheHits) {
  openSearch();
  type(keysOf("Notes"));
  // Takes the "s" off, and "Note" begins both names; the "b" that follows makes "Noteb", which
  // leaves Notebook alone.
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
  // The open key is tried twice: here with the keyboard up, and again after the tap on the empty
  // top hit place has put it down.
  tap(openKey);
  tap(topHit);
  tap(openKey);
  wait(1000);
  EXPECT_EQ(phone.frontBundleIdentifier(), home);
  EXPECT_EQ(phone.state().overlay, Overlay::search);
  EXPECT_EQ(phone.state().counters.launches, 0u);
}

TEST_F(Search, CancelHomeAndASwipeUpCloseItAndItReopensEmpty) {
  // The swipe runs from 64000 to 50000, about 0.98 to 0.76 of the height, and lifts at the third
  // point.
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
  // Leaves time for a launch to finish, so that one started by mistake would be seen.
  wait(1000);
  EXPECT_EQ(phone.frontBundleIdentifier(), safari);
}

TEST_F(Search, CommandVPastesTheClipboardIntoTheFocusedField) {
  open(notes);
  type(keysOf("a"));
  // The two escaped bytes are one UTF-8 letter. The escape ends at "l" because that is no hex
  // digit. The "a" typed before shows that a paste adds to the text instead of replacing it.
  paste(std::string("h\xC3\xA9llo\nworld"));
  EXPECT_EQ(phone.state().typedText, "ah\xC3\xA9llo\nworld");
  EXPECT_EQ(phone.state().counters.pastes, 1u);
  const std::uint64_t ignored = phone.state().counters.keysIgnored;
  // Nothing on the clipboard: nothing pasted, the key ignored.
  paste(std::nullopt);
  paste(std::string());
  EXPECT_EQ(phone.state().typedText, "ah\xC3\xA9llo\nworld");
  // One more for each of the two empty pastes: V counts as ignored, Command does not.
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
  // The line break became a space, so "Sett ings" matches no app. Five backspaces remove " ings",
  // and pasting "ings" after "Sett" gives "Settings".
  type({{backspace}, {backspace}, {backspace}, {backspace}, {backspace}});
  paste(std::string("ings"));
  EXPECT_EQ(hitNames(), (std::vector<std::string>{"Settings"}));
}

TEST_F(Search, OnlyANewCommandVInAFocusedFieldAsksForTheClipboard) {
  EXPECT_FALSE(phone.pastes({leftCommand, vKey})) << "no field on the home screen";
  open(notes);
  EXPECT_TRUE(phone.pastes({leftCommand, vKey}));
  // The order of the keys in a report does not matter, and 231 serves as Command here while 224
  // does not.
  EXPECT_TRUE(phone.pastes({vKey, 231}));
  EXPECT_FALSE(phone.pastes({vKey}));
  EXPECT_FALSE(phone.pastes({224, vKey}));
  // Sent without a release, unlike paste(), so that V is still down for the next question.
  phone.keyboardReport({leftCommand, vKey}, now, std::string("x"));
  EXPECT_FALSE(phone.pastes({leftCommand, vKey})) << "V is still held";
  EXPECT_EQ(phone.state().typedText, "x");
}

TEST_F(Search, AChangedLayoutTypesItsOwnCharacters) {
  open(notes);
  type({{20}});
  phone.setKeyboardLayout(KeyboardLayout::fr);
  // The same key, 20, is 'q' at first (4 + 16) and 'a' in the French layout; the text typed before
  // the change stays.
  type({{20}});
  EXPECT_EQ(phone.state().typedText, "qa");
  EXPECT_EQ(phone.config().layout, KeyboardLayout::fr);
}

}  // namespace phone_search_tests
}  // namespace
}  // namespace phonesim::testing
