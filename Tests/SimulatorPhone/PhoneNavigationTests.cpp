/*
 * Drives a simulated phone by touches, buttons and app launches and checks which app is in front,
 * which overlay shows and which app-state events fire. Touch coordinates span the 16-bit range on
 * both axes whatever the screen's pixel size, with y growing downwards. Time moves only when a
 * test or a fixture helper moves it, so a launch completes only once wait() has carried the clock
 * past its delay. open() clears the recorded events, so later event checks see only what the test
 * itself caused.
 */
#include <algorithm>
#include <set>
#include <stdexcept>

#include "PhoneFixture.h"

namespace phonesim::testing {
namespace {

using Navigation = PhoneFixture;

const std::string home(PhoneModel::homeBundleIdentifier);
const std::string notes(PhoneModel::textAppBundleIdentifier);
const std::string settings(PhoneModel::listAppBundleIdentifier);
// The catalogue test checks that this app is installed; launch() refuses bundles the phone does
// not know.
const std::string safari = "com.apple.mobilesafari";

TEST_F(Navigation, CatalogueHasDistinctAppsTwoSharingANamePrefixAndNoHomeScreen) {
  const auto apps = phone.apps();
  ASSERT_GE(apps.size(), 8u);
  std::set<std::string> bundles;
  for (const PhoneApp& app : apps) {
    EXPECT_FALSE(app.name.empty());
    // insert() reports false for a bundle already in the set, so a duplicate fails here under its
    // own name.
    EXPECT_TRUE(bundles.insert(app.bundleIdentifier).second) << app.bundleIdentifier;
  }
  EXPECT_FALSE(bundles.contains(home));
  for (const char* bundle : {"com.apple.mobilesafari", "com.apple.Preferences", "com.apple.MobileSMS",
                             "com.apple.mobilenotes"}) {
    EXPECT_TRUE(bundles.contains(bundle)) << bundle;
  }
  const auto named = [&](const std::string& name) {
    return std::count_if(apps.begin(), apps.end(), [&](const PhoneApp& a) { return a.name.starts_with(name); });
  };
  // Two apps share this prefix, so a search by the start of a name can be ambiguous.
  EXPECT_EQ(named("Note"), 2);
  EXPECT_EQ(phone.frontBundleIdentifier(), home);
}

// The delay runs from the finger's release: tap() ends at that moment, the app is still waiting 1
// ms before the delay is over, and it is in front 1 ms later.
TEST_F(Navigation, TapOnEachIconOpensThatAppAfterTheLaunchDelay) {
  for (const PhoneApp& app : phone.apps()) {
    SCOPED_TRACE(app.name);
    const auto icon = phone.iconCenter(app.bundleIdentifier);
    ASSERT_TRUE(icon);
    tap(*icon);
    EXPECT_EQ(phone.frontBundleIdentifier(), home);
    EXPECT_EQ(phone.state().pendingLaunch, app.bundleIdentifier);
    wait(phone.config().launchDelayNs / ms - 1);
    EXPECT_EQ(phone.frontBundleIdentifier(), home);
    wait(1);
    EXPECT_EQ(phone.frontBundleIdentifier(), app.bundleIdentifier);
    pressButton(64);
    // The next icon can only be tapped on the home screen, so the loop must not go on from inside
    // an app.
    ASSERT_EQ(phone.frontBundleIdentifier(), home);
  }
  EXPECT_EQ(phone.state().counters.launches, phone.apps().size());
  EXPECT_FALSE(phone.iconCenter("com.example.missing"));
}

TEST_F(Navigation, TapBetweenIconsOpensNothing) {
  const TouchPoint a = *phone.iconCenter(phone.apps()[0].bundleIdentifier);
  const TouchPoint b = *phone.iconCenter(phone.apps()[1].bundleIdentifier);
  // The sum is computed as int, so two 16-bit coordinates cannot overflow before they are halved.
  tap({static_cast<std::uint16_t>((a.x + b.x) / 2), a.y});
  // Long enough for a launch to complete, so one started by mistake would show.
  wait(1000);
  EXPECT_EQ(phone.frontBundleIdentifier(), home);
  EXPECT_EQ(phone.state().counters.launches, 0u);
}

TEST_F(Navigation, LaunchRulesAndTheirEvents) {
  // An unknown bundle and the home screen are both refused, and a refused launch is not counted.
  EXPECT_FALSE(phone.launch("com.example.missing", now));
  EXPECT_FALSE(phone.launch(home, now));
  EXPECT_EQ(phone.state().counters.launches, 0u);

  // A newer launch replaces the pending one: only the second app comes to the front.
  ASSERT_TRUE(phone.launch(safari, now));
  wait(100);
  ASSERT_TRUE(phone.launch(notes, now));
  // Safari was asked for at 0 ms and Notes at 100 ms. At 350 ms Safari's own time has passed, yet
  // home is still in front, so the newer launch has both replaced the app and restarted the delay.
  // Notes follows by 400 ms.
  wait(250);
  EXPECT_EQ(phone.frontBundleIdentifier(), home);
  wait(50);
  EXPECT_EQ(phone.frontBundleIdentifier(), notes);
  // The replaced launch fires nothing: there is one event for the app that leaves and then one for
  // the app that arrives.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].bundleIdentifier, home);
  EXPECT_EQ(events[0].appName, "SpringBoard");
  EXPECT_EQ(events[0].stateDescription, "Background Running");
  EXPECT_EQ(events[0].state, 4);
  EXPECT_EQ(events[1].bundleIdentifier, notes);
  EXPECT_EQ(events[1].appName, "Notes");
  EXPECT_EQ(events[1].stateDescription, "Foreground Running");
  EXPECT_EQ(events[1].state, 8);
  EXPECT_EQ(events[1].timeNs, now);

  // Launching the front app changes nothing and fires nothing.
  events.clear();
  ASSERT_TRUE(phone.launch(notes, now));
  wait(1000);
  EXPECT_TRUE(events.empty());
  // Launching the app already in front is accepted and counted: Safari, Notes and Notes again make
  // three.
  EXPECT_EQ(phone.state().counters.launches, 3u);

  // Home cancels a launch still waiting.
  ASSERT_TRUE(phone.launch(safari, now));
  pressButton(64);
  wait(1000);
  EXPECT_EQ(phone.frontBundleIdentifier(), home);
  // Both events come from Notes giving way to home; the cancelled Safari launch adds none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].bundleIdentifier, notes);
  EXPECT_EQ(events[0].state, 4);
  EXPECT_EQ(events[1].bundleIdentifier, home);
  EXPECT_EQ(events[1].state, 8);
}

// The constructor throws instead of clamping. The pairs 15 and 8193 sit one step outside the
// accepted limits, and 16 and 8192 below are the limits themselves.
TEST(PhoneConfigs, ScreenSidesOutOfRangeAreRejected) {
  const std::pair<int, int> bad[] = {{0, 844}, {390, 0}, {-1, 844}, {15, 844}, {390, 8193}, {100000, 100000}};
  for (const auto& [width, height] : bad) {
    EXPECT_THROW(PhoneModel(PhoneConfig{.width = width, .height = height}), std::invalid_argument)
        << width << "x" << height;
  }
  EXPECT_NO_THROW(PhoneModel(PhoneConfig{.width = 16, .height = 8192}));
}

// Uses its own phone, since the fixture's has a delay. Without one, launch() switches apps itself
// and no wait is needed.
TEST_F(Navigation, ZeroLaunchDelayBringsTheAppAtOnce) {
  PhoneModel instant(PhoneConfig{.launchDelayNs = 0});
  ASSERT_TRUE(instant.launch(safari, now));
  EXPECT_EQ(instant.frontBundleIdentifier(), safari);
}

TEST_F(Navigation, SwitchingAppsFiresBackgroundThenForegroundEachTime) {
  open(safari);
  ASSERT_TRUE(phone.launch(notes, now));
  wait(300);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].bundleIdentifier, safari);
  EXPECT_EQ(events[0].state, AppStateEvent::backgroundState);
  EXPECT_EQ(events[1].bundleIdentifier, notes);
  EXPECT_EQ(events[1].state, AppStateEvent::foregroundState);
  // The most recent app comes first, and the home screen that was in front before Safari is not
  // listed.
  EXPECT_EQ(phone.state().recentApps, (std::vector<std::string>{notes, safari}));
}

// Starts at the bottom edge, travels 21000 units and lifts without a pause. A longer swipe, or a
// pause before lifting, gives the switcher instead.
TEST_F(Navigation, SwipeUpFromTheBottomEdgeGoesHome) {
  open(safari);
  path({{0, true, 32768, 65000}, {20, true, 32768, 58000}, {40, true, 32768, 48000}, {60, false, 32768, 44000}});
  EXPECT_EQ(phone.frontBundleIdentifier(), home);
  EXPECT_EQ(phone.state().overlay, Overlay::none);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].bundleIdentifier, home);
}

TEST_F(Navigation, SwipesThatAreNotEdgeGesturesLeaveTheAppInFront) {
  struct Case {
    const char* name;
    std::vector<TimedTouch> path;
  };
  // Each case breaks one condition: a start at 58000 is above the bottom edge, 3000 units of
  // travel are too few, the top left does not open Control Center, and 8000 is already below the
  // top edge.
  const Case cases[] = {
      {"swipe up starting above the edge", {{0, true, 32768, 58000}, {40, true, 32768, 30000}, {60, false, 32768, 20000}}},
      {"too short from the edge", {{0, true, 32768, 64000}, {20, true, 32768, 62000}, {40, false, 32768, 61000}}},
      {"swipe down from the top left", {{0, true, 10000, 1200}, {40, true, 10000, 30000}, {60, false, 10000, 40000}}},
      {"swipe down starting below the top", {{0, true, 50000, 8000}, {40, true, 50000, 30000}, {60, false, 50000, 40000}}},
  };
  // The app is opened once for all the cases, so each of them must leave the phone as it found it.
  open(safari);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path(c.path);
    EXPECT_EQ(phone.frontBundleIdentifier(), safari);
    EXPECT_EQ(phone.state().overlay, Overlay::none);
  }
  EXPECT_TRUE(events.empty());
}

TEST_F(Navigation, TheApplicationsSwitcherPathShowsTheSwitcherAndACardReopensItsApp) {
  open(safari);
  open(notes);
  path(appSwitcherPath);
  EXPECT_EQ(phone.state().overlay, Overlay::switcher);
  EXPECT_EQ(phone.frontBundleIdentifier(), notes);
  // The switcher lies over Notes without sending it to the background, so no event fires, but the
  // text field does lose its focus.
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(phone.state().textFieldFocused);

  // Cards go most recent first in a 2 x 2 grid: the second card is Safari.
  ASSERT_EQ(phone.state().recentApps, (std::vector<std::string>{notes, safari}));
  // Right of the middle and in the upper half, which is the second place in the grid.
  tap({49000, 12000});
  EXPECT_EQ(phone.state().overlay, Overlay::none);
  // A card starts an ordinary launch: the switcher closes at once, but the app comes only after
  // the delay.
  wait(300);
  EXPECT_EQ(phone.frontBundleIdentifier(), safari);
}

TEST_F(Navigation, AShortSwipeHeldStillBeforeReleaseShowsTheSwitcher) {
  open(safari);
  // The finger rests at 48000 from 60 ms to 400 ms. That pause makes it the switcher, although the
  // travel of 16000 units is shorter than that of the swipe that goes home.
  path({{0, true, 32768, 64000}, {30, true, 32768, 56000}, {60, true, 32768, 48000}, {400, false, 32768, 48000}});
  EXPECT_EQ(phone.state().overlay, Overlay::switcher);
  EXPECT_EQ(phone.frontBundleIdentifier(), safari);
}

TEST_F(Navigation, TapOutsideTheCardsOrAnotherSwipeUpLeavesTheSwitcherForHome) {
  for (const bool bySwipe : {false, true}) {
    SCOPED_TRACE(bySwipe ? "swipe" : "tap");
    // The second round starts from the home screen, where the first one ended.
    open(safari);
    path(appSwitcherPath);
    ASSERT_EQ(phone.state().overlay, Overlay::switcher);
    if (bySwipe) {
      path({{0, true, 32768, 65000}, {20, true, 32768, 55000}, {40, false, 32768, 50000}});
    } else {
      tap({32768, 63000});
    }
    EXPECT_EQ(phone.state().overlay, Overlay::none);
    EXPECT_EQ(phone.frontBundleIdentifier(), home);
  }
}

TEST_F(Navigation, TheControlCenterPathShowsControlCenterOverTheApp) {
  open(safari);
  // Starts at the very top on the right-hand side; the same kind of swipe from the top left does
  // nothing.
  path(controlCenterPath);
  EXPECT_EQ(phone.state().overlay, Overlay::controlCenter);
  // A tap inside the panel keeps it; a tap below it dismisses it, back to the app.
  tap({32768, 16000});
  EXPECT_EQ(phone.state().overlay, Overlay::controlCenter);
  tap({32768, 50000});
  EXPECT_EQ(phone.state().overlay, Overlay::none);
  EXPECT_EQ(phone.frontBundleIdentifier(), safari);
  EXPECT_TRUE(events.empty());

  // A swipe up from the bottom also closes it without leaving the app.
  path(controlCenterPath);
  // The same swipe leaves the switcher for home, but here it only closes the panel.
  path({{0, true, 32768, 65000}, {20, true, 32768, 55000}, {40, false, 32768, 50000}});
  EXPECT_EQ(phone.state().overlay, Overlay::none);
  EXPECT_EQ(phone.frontBundleIdentifier(), safari);

  // The home button closes it and goes home.
  path(controlCenterPath);
  pressButton(64);
  EXPECT_EQ(phone.state().overlay, Overlay::none);
  EXPECT_EQ(phone.frontBundleIdentifier(), home);
}

// With the screen off, input is still counted but has no effect, and the app stays in front behind
// the dark screen.
TEST_F(Navigation, LockTurnsTheScreenOffAndOnAndTheScreenOffIgnoresInput) {
  open(notes);
  pressButton(48);
  EXPECT_FALSE(phone.state().screenOn);
  // Touches and keys are counted but do nothing while the screen is off.
  path(appSwitcherPath);
  type({{4}});
  const PhoneState off = phone.state();
  EXPECT_EQ(off.overlay, Overlay::none);
  EXPECT_EQ(off.typedText, "");
  EXPECT_EQ(off.counters.touches, appSwitcherPath.size());
  // One report for the press and one for the release.
  EXPECT_EQ(off.counters.keyReports, 2u);
  pressButton(48);
  EXPECT_TRUE(phone.state().screenOn);
  EXPECT_EQ(phone.frontBundleIdentifier(), notes);

  // Home wakes the screen without leaving the app; pressed again it goes home.
  pressButton(48);
  // This press is used up by waking the screen, so going home takes a second one.
  pressButton(64);
  EXPECT_TRUE(phone.state().screenOn);
  EXPECT_EQ(phone.frontBundleIdentifier(), notes);
  pressButton(64);
  EXPECT_EQ(phone.frontBundleIdentifier(), home);
}

// A contact that began with the screen off is ignored until the finger lifts. Otherwise the moves
// below, from 64000 up to 8000, would count as an edge swipe and open the switcher.
TEST_F(Navigation, AFingerPutDownWhileTheScreenWasOffDoesNothingWhenItComesOn) {
  open(safari);
  pressButton(48);
  phone.touch(true, 32768, 64000, now);
  pressButton(48);
  path({{20, true, 32768, 30000}, {40, false, 32768, 8000}});
  EXPECT_EQ(phone.state().overlay, Overlay::none);
  EXPECT_EQ(phone.frontBundleIdentifier(), safari);
  // The next touch is a gesture again.
  path(appSwitcherPath);
  EXPECT_EQ(phone.state().overlay, Overlay::switcher);
}

TEST_F(Navigation, VolumeStepsWithinItsRangeAndTheIndicatorFades) {
  const int start = phone.state().volume;
  pressButton(233);
  EXPECT_EQ(phone.state().volume, start + 1);
  EXPECT_TRUE(phone.state().volumeIndicatorVisible);
  // Thirty presses are more than the range needs, so the volume has to stop at its limit, and
  // likewise at zero on the way down.
  for (int i = 0; i < 30; ++i) pressButton(233);
  EXPECT_EQ(phone.state().volume, PhoneModel::maxVolume);
  for (int i = 0; i < 30; ++i) pressButton(234);
  EXPECT_EQ(phone.state().volume, 0);

  // The indicator stays 1.5 s after the last press.
  wait(1400);
  EXPECT_TRUE(phone.state().volumeIndicatorVisible);
  wait(60);
  EXPECT_FALSE(phone.state().volumeIndicatorVisible);

  // On the consumer page 226 is mute, while the same number on the keyboard page is the left
  // option key.
  pressButton(226);
  EXPECT_TRUE(phone.state().muted);
  EXPECT_TRUE(phone.state().volumeIndicatorVisible);
  pressButton(226);
  EXPECT_FALSE(phone.state().muted);
  // Volume up while muted does both: it ends the mute and raises the volume from 0 to 1.
  pressButton(226);
  pressButton(233);
  EXPECT_FALSE(phone.state().muted);
  EXPECT_EQ(phone.state().volume, 1);
}

TEST_F(Navigation, OnlyPressesOfKnownConsumerButtonsAct) {
  open(safari);
  phone.button(12, 64, false, now);  // a release alone
  phone.button(7, 64, true, now);    // the keyboard page
  phone.button(12, 999, true, now);
  phone.button(12, 207, true, now);  // Siri: known, no effect
  EXPECT_EQ(phone.frontBundleIdentifier(), safari);
  const PhoneCounters counters = phone.state().counters;
  // Every call counts, even the lone release. Only the wrong page and usage 999 count as unknown.
  EXPECT_EQ(counters.buttons, 4u);
  EXPECT_EQ(counters.unknownButtons, 2u);
}

TEST_F(Navigation, DraggingTheListScrollsItWithinItsBoundsAndATapSelectsARow) {
  open(settings);
  const auto rows = phone.listRows();
  ASSERT_GT(rows.size(), 20u);
  EXPECT_TRUE(phone.listRowCenter(0));
  // A row has a center only while it is on screen, so an index out of range and a row scrolled out
  // of view both give none.
  EXPECT_FALSE(phone.listRowCenter(static_cast<int>(rows.size()) - 1));  // below the fold
  EXPECT_FALSE(phone.listRowCenter(-1));

  // Dragging down at the top does not scroll past the start.
  path({{0, true, 32768, 20000}, {20, true, 32768, 30000}, {40, false, 32768, 30000}});
  EXPECT_EQ(phone.state().listScrollPx, 0);

  // Dragging up by a quarter of the screen scrolls by as many pixels.
  path({{0, true, 32768, 40000}, {20, true, 32768, 30000}, {40, true, 32768, 23616}, {60, false, 32768, 23616}});
  EXPECT_NEAR(phone.state().listScrollPx, phone.config().height / 4, 2);
  // A touch that scrolls must not also select the row it started on.
  EXPECT_EQ(phone.state().selectedListRow, -1);

  // Far enough, the last row comes into view and a tap on it selects it.
  for (int i = 0; i < 4; ++i) path({{0, true, 32768, 50000}, {20, true, 32768, 20000}, {40, false, 32768, 20000}});
  const int last = static_cast<int>(rows.size()) - 1;
  const auto lastRow = phone.listRowCenter(last);
  ASSERT_TRUE(lastRow);
  EXPECT_FALSE(phone.listRowCenter(0));
  // Kept to show that the tap selects the row without moving the list.
  const int scrolled = phone.state().listScrollPx;
  tap(*lastRow);
  EXPECT_EQ(phone.state().selectedListRow, last);
  EXPECT_EQ(phone.state().listScrollPx, scrolled);
}

}  // namespace
}  // namespace phonesim::testing
