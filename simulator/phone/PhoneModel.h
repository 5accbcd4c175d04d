#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AppStateEvent.h"
#include "FrameStamp.h"
#include "KeyboardLayout.h"
#include "PhoneApp.h"
#include "PhoneConfig.h"
#include "PhoneState.h"
#include "TouchPoint.h"

class QImage;

namespace phonesim {

// The phone's UI as a state machine driven by HID input and time, drawn on demand.
//
// Single-threaded and unlocked: the owner calls every member from one thread. Time comes only
// from the nowNs arguments (monotonic nanoseconds, never decreasing); nothing happens between
// calls, so the owner calls advance() regularly (e.g. before each render) to run due timers.
//
// Behaviour the owner can rely on:
// - Launching (launch(), a tap on a home-screen icon, a switcher card or a search hit, or Return
//   in the search) counts a launch and brings the app to the front launchDelayNs later, in the
//   first advance() or input call at or after that time. A newer launch replaces a pending one.
//   Launching the app already in front fires no event. Launching dismisses any overlay at once.
// - Touches: a contact followed by a release that stays within 3% of the screen is a tap; a
//   larger movement is a drag. A swipe up that starts in the bottom 5% of the screen and rises
//   at least 8% goes home, unless it rises 60% or more, or the finger held still for 250 ms or
//   more before the release: then it shows the app switcher. A swipe down of at least 8% that
//   starts in the top 6% of the screen and the right 40% of its width shows Control Center.
//   With Control Center up, a tap outside its panel or a swipe up from the bottom dismisses it,
//   back to what was under it. With the switcher up, a tap on a card launches that app, a tap
//   elsewhere or a swipe up from the bottom goes home. The home button always goes home.
//   A vertical drag in the list app (Settings) scrolls it; a tap on a row selects that row.
// - Search: a tap on the home screen's search pill (centred at 50% across, 82% down) opens the
//   search with an empty, focused field. Typing and Backspace edit it; the installed apps whose
//   names hold its text (case and surrounding spaces ignored) are its hits, best first: an equal
//   name, then names that begin with it, then a word that begins with it, then the rest. The top
//   hit's icon is centred at 18% across and 18% down, the other hits are rows under it. While the
//   field is typed in, the keyboard covers the bottom of the screen: its return key ("open", at
//   the right of its bottom row) and Return open the top hit, its other keys do nothing (keys
//   come from the keyboard reports), and a tap elsewhere under the field only puts the keyboard
//   down. With the keyboard down a tap on a hit opens it; Return still opens the top hit, and a
//   tap on the field or an edit of its text brings the keyboard back. Opening is a launch, as
//   from an icon. Cancel (right of the field), a swipe up from the bottom and the home button
//   close the search, which forgets its text.
// - The text field of the text-field app (Notes) is focused whenever Notes is in front with no
//   overlay; a tap on the field keeps it focused. Typed text is kept across app switches.
// - Keyboard reports are the whole set of held usages; each usage that was not held in the
//   previous report and is not a modifier types its character for the configured layout, with
//   shift from 225/229 and option from 226/230 where the layout has an option level (French:
//   option with 39 types "@"). Dead accents (French ^ and ¨, German ´ ^ and `) compose with
//   the next letter as the phone's keyboard does ("^" then "e" types "ê"). 42 deletes the last character,
//   40 (and 88) append "\n", 43 appends "\t". Keys with no character, or with no focused field,
//   count in keysIgnored, and so do keys pressed with control or command held (shortcuts), apart
//   from command-V in a focused field, which pastes the shared clipboard's text (see pastes()).
//   The field holds at most 64 KiB, the search field 256 bytes; text beyond that is dropped and
//   counted there too. Keys type into the search field while it is open, where Tab does nothing
//   and pasted line breaks become spaces.
// - Buttons (page 12): home (64) dismisses overlays and goes home, or turns the screen on when
//   it is off; lock (48) toggles the screen; volume up (233)/down (234) step the level 0..16 and
//   show the indicator for 1.5 s; mute (226) toggles mute and shows the indicator. Only the
//   press (down) acts. Other pages or usages count in unknownButtons and do nothing.
//   Siri (207) is accepted and does nothing: the simulated phone has no assistant.
// - While the screen is off, touches and keys are counted and otherwise ignored; frames are
//   black apart from the frame stamp.
// - Every input call runs the timers that are due at its nowNs first, as advance() does.
// - render() draws text, so the process needs a QGuiApplication (the offscreen platform will do).
class PhoneModel {
 public:
  static constexpr std::string_view homeBundleIdentifier = "com.apple.springboard";
  static constexpr std::string_view homeName = "SpringBoard";
  // The app with the text field, and the app with the list of rows.
  static constexpr std::string_view textAppBundleIdentifier = "com.apple.mobilenotes";
  static constexpr std::string_view listAppBundleIdentifier = "com.apple.Preferences";
  static constexpr int maxVolume = 16;
  static constexpr std::uint64_t volumeIndicatorNs = 1'500'000'000;

  // Frame sides the model accepts, in pixels.
  static constexpr int minSide = 16;
  static constexpr int maxSide = 8192;

  // Throws std::invalid_argument when a side of the screen is outside minSide..maxSide.
  explicit PhoneModel(PhoneConfig config);
  ~PhoneModel();
  PhoneModel(PhoneModel&&) noexcept;
  PhoneModel& operator=(PhoneModel&&) noexcept;

  const PhoneConfig& config() const;
  // From now on keys type what they type on `layout`.
  void setKeyboardLayout(KeyboardLayout layout);

  // Installed apps in home-screen order (the home screen itself is not one of them).
  std::vector<PhoneApp> apps() const;
  std::string frontBundleIdentifier() const;

  // False, and no effect, for a bundle identifier that is not installed.
  bool launch(const std::string& bundleIdentifier, std::uint64_t nowNs);

  void touch(bool contact, std::uint16_t x, std::uint16_t y, std::uint64_t nowNs);
  // True when this report would press command-V in a focused field: the phone then pastes the
  // shared clipboard, which the owner reads and passes to keyboardReport as `clipboard` (absent
  // or empty: nothing is pasted and the key counts as ignored).
  bool pastes(const std::vector<std::uint16_t>& heldUsages) const;
  void keyboardReport(const std::vector<std::uint16_t>& heldUsages, std::uint64_t nowNs,
                      const std::optional<std::string>& clipboard = std::nullopt);
  void button(std::uint16_t page, std::uint16_t usage, bool down, std::uint64_t nowNs);
  void advance(std::uint64_t nowNs);

  // Draws the current screen into target, which is made config().width x config().height in
  // QImage::Format_ARGB32 (bytes B, G, R, A on little-endian) when it is not already. The frame
  // number and stampNs go into the bottom-left corner as blocks (see readFrameStamp).
  void render(QImage& target, std::uint64_t frameNumber, std::uint64_t stampNs);

  // Reads the blocks render() drew back from BGRA pixels (stride in bytes), tolerating lossy
  // coding and noise; nullopt when the frame carries no valid stamp (the corner does not match,
  // or the frame is too small to carry one: under 64 x 40 pixels).
  static std::optional<FrameStamp> readFrameStamp(const std::uint8_t* bgra, int width, int height,
                                                  int stride);

  PhoneState state() const;

  // Called synchronously from within launch/touch/button/advance on every front-app change.
  void setAppStateListener(std::function<void(const AppStateEvent&)> listener);

  // Geometry in touch space, for the server's and tests' scripted input.
  // Centre of an app's icon on the home screen; nullopt for an app that is not installed.
  std::optional<TouchPoint> iconCenter(const std::string& bundleIdentifier) const;
  // Centre of the text field in the text-field app.
  TouchPoint textFieldCenter() const;
  // Rows of the list app, top to bottom, and the centre of one row at the current scroll
  // (nullopt when the row does not exist or is scrolled out of view).
  std::vector<std::string> listRows() const;
  std::optional<TouchPoint> listRowCenter(int row) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace phonesim
