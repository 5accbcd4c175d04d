/*
 * Holds the wording of the onboarding cards and the two parts of the camera settings URL as
 * compile-time constants. The views are over string literals, which live as long as the program,
 * so they can be kept without copying the text. Some entries are fragments to be joined, and their
 * spaces and line breaks are part of the text.
 */
#pragma once

#include <array>
#include <string_view>

namespace tessaray::OnboardingTexts {

// The device picker.
inline constexpr std::string_view pickerTitle = "Select iPhone";
inline constexpr std::string_view pickerHint = "Connect a trusted USB cable, unlock the phone, then choose a device.";
inline constexpr std::string_view pickerEmpty =
    "No USB iPhone found \u2014 plug in, unlock, and tap Trust This Computer on the phone.";
inline constexpr std::string_view refreshTitle = "Refresh";
inline constexpr std::string_view refreshTooltip = "Rechercher \u00e0 nouveau les iPhones branch\u00e9s en USB";
inline constexpr std::string_view connectTitle = "Connect";
inline constexpr std::string_view connectTooltip = "Miroir et contr\u00f4le de l'iPhone s\u00e9lectionn\u00e9";
inline constexpr std::string_view unnamedDevice = "iPhone";
inline constexpr std::string_view unknownProduct = "unknown";
inline constexpr std::string_view iosPrefix = "iOS ";
// Already contains the prefix above, so joining the two would say iOS twice.
inline constexpr std::string_view unknownVersion = "iOS \u2014";
inline constexpr std::string_view separator = " \u00b7 ";
// The leading line break puts the udid on a line below whatever this is appended to.
inline constexpr std::string_view udidPrefix = "\nUDID ";

// The permissions gate.
inline constexpr std::string_view gateStep = "PERMISSION";
inline constexpr std::string_view gateTitle = "Camera / Continuity";
// The compiler joins adjacent literals without adding anything, so the space after "without" has
// to stay. Each double line break leaves an empty line between paragraphs.
inline constexpr std::string_view gateBody =
    "Tessaray shows your iPhone display through the phone\u2019s screen-capture device; Linux grants it without "
    "asking.\n\n"
    "Tap Allow once \u2014 we won\u2019t ask again if it\u2019s already granted.\n\n"
    "The agent uses the live phone frame API, never a capture of your desktop.";
inline constexpr std::string_view gateDenied = "Denied \u2014 the desktop refuses Tessaray video capture";
inline constexpr std::string_view gateNotGranted = "Not granted yet";
// The two initial titles are on the buttons from construction until the gate's first render() puts
// gateAllow and gateNext in their place.
inline constexpr std::string_view gateAllowInitial = "Allow\u2026";
inline constexpr std::string_view gateAllow = "Allow Camera\u2026";
inline constexpr std::string_view gateNextInitial = "Continue";
inline constexpr std::string_view gateNext = "Continue anyway";
inline constexpr std::string_view gateSkip = "Skip";

// The setup checklist.
inline constexpr std::string_view checklistTitle = "Set up Tessaray";
inline constexpr std::string_view checklistSubtitle =
    "Tessaray controls a development iPhone you own and trust. Complete these steps once, then connect.";
inline constexpr std::string_view checklistContinue = "Continue";
inline constexpr std::string_view checklistSkip = "Skip";
struct ChecklistItem {
    std::string_view symbol;
    std::string_view text;
};
// The size is written out: a sixth entry needs a 6 here, while removing one without lowering the
// number leaves an empty item, for which the checklist would still make a row. The rows follow
// this order.
inline constexpr std::array<ChecklistItem, 5> checklistItems{{
    {"cable.connector", "Connect your iPhone with a trusted USB cable"},
    {"lock.open", "Unlock the iPhone and tap Trust This Computer"},
    {"hammer.fill", "Enable Developer Mode (Settings \u2192 Privacy & Security)"},
    {"wifi", "Pair the phone with this computer once over USB (for touch & keyboard)"},
    {"camera.fill", "Screen capture needs no permission on Linux"},
}};

// The first-use hints.
inline constexpr std::string_view hintsTitle = "You're connected";
inline constexpr std::string_view hintsBody =
    "Click to tap \u00b7 Drag to swipe \u00b7 Scroll with the mouse wheel or trackpad\n"
    "Type with your computer keyboard \u00b7 Dock for Home / Lock / volume";
inline constexpr std::string_view hintsButton = "Got it";

// System Settings at the Privacy & Security pane.
inline constexpr std::string_view privacySettingsURL = "x-apple.systempreferences:com.apple.preference.security";
// Goes after the pane's URL and a question mark to choose the section.
inline constexpr std::string_view cameraSection = "Privacy_Camera";

}  // namespace tessaray::OnboardingTexts
