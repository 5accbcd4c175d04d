#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TouchPoint.h"

namespace phonesim {

enum class Overlay { none, switcher, controlCenter, search };

struct PhoneCounters {
  std::uint64_t touches = 0;         // touch() calls, contact frames and releases alike
  std::uint64_t keyReports = 0;      // keyboardReport() calls
  std::uint64_t charactersTyped = 0; // characters that reached a text field (return and pastes included)
  std::uint64_t keysIgnored = 0;     // new key presses with no character on this layout, or no field
  std::uint64_t buttons = 0;         // button() calls, known or not
  std::uint64_t unknownButtons = 0;  // button() calls with a page or usage the phone does not have
  std::uint64_t launches = 0;        // accepted launch() calls, icon taps and search hits opened
  std::uint64_t pastes = 0;          // command-V presses that pasted the shared clipboard's text
  std::uint64_t framesRendered = 0;  // render() calls
  friend bool operator==(const PhoneCounters&, const PhoneCounters&) = default;
};

// A snapshot of everything a test or the control socket may ask about.
struct PhoneState {
  std::string frontBundleIdentifier;    // "com.apple.springboard" on the home screen
  std::string pendingLaunch;            // bundle identifier waiting for its launch delay, or empty
  bool fingerDown = false;
  TouchPoint finger;                    // last contact position (kept after release)
  std::vector<std::uint16_t> heldUsages;  // as last reported, sorted ascending
  std::string typedText;                // the text field's content; return is "\n"
  bool textFieldFocused = false;
  bool screenOn = true;
  int volume = 8;                       // 0..16
  bool muted = false;
  bool volumeIndicatorVisible = false;
  Overlay overlay = Overlay::none;
  int listScrollPx = 0;                 // how far the list app is scrolled, in frame pixels
  int selectedListRow = -1;             // last row tapped in the list app, or -1
  std::vector<std::string> recentApps;  // app switcher order, most recent first (no home screen)
  std::string searchText;               // the home screen's search field (while Overlay::search)
  std::vector<std::string> searchHits;  // bundle identifiers of the apps it matches, top hit first
  bool searchKeyboard = false;          // the search's field is typed in, its keyboard up
  std::string heldClock;                // "HH:MM" the status bar shows whatever the time; empty: the local time
  PhoneCounters counters;
  friend bool operator==(const PhoneState&, const PhoneState&) = default;
};

}  // namespace phonesim
