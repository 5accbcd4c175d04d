/*
 * Holds the simulated phone's fixed app list and answers lookups on it. The list is the single
 * source: indexOf scans it by bundle identifier, and nameOf builds on indexOf after dealing with
 * the home screen.
 */
#include "AppCatalogue.h"

#include "PhoneModel.h"

namespace phonesim {

// Built on the first call and never changed, so the returned reference stays valid and an index
// keeps its meaning. Moving an entry changes both the home-screen order and what indexOf returns.
const std::vector<CatalogueApp>& AppCatalogue::apps() {
  static const std::vector<CatalogueApp> catalogue{
      {{"Messages", "com.apple.MobileSMS"}, 0x34C759, {"Alex: Lunch at noon?", "Sam: On my way", "Mum: Call me back"}},
      {{"Safari", "com.apple.mobilesafari"}, 0x0A84FF, {"Favourites", "Apple", "Wikipedia", "News"}},
      {{"Mail", "com.apple.mobilemail"}, 0x1E90FF, {"Inbox", "Build passed", "Weekly report", "Team lunch"}},
      {{"Notes", std::string(PhoneModel::textAppBundleIdentifier)}, 0xFFD60A, {}},
      {{"Notebook", "com.example.notebook"}, 0xFF9F0A, {"Chapter 1", "Chapter 2", "Sketches"}},
      {{"Settings", std::string(PhoneModel::listAppBundleIdentifier)}, 0x8E8E93, {}},
      {{"Photos", "com.apple.mobileslideshow"}, 0xFF375F, {"Library", "1,024 Photos", "Albums"}},
      {{"Camera", "com.apple.camera"}, 0x3A3A3C, {"Photo", "Video", "Portrait"}},
      {{"Maps", "com.apple.Maps"}, 0x30D158, {"Search Maps", "Home", "Work"}},
      {{"Calendar", "com.apple.mobilecal"}, 0xFF453A, {"Today", "09:00 Stand-up", "14:00 Review"}},
      {{"Clock", "com.apple.mobiletimer"}, 0x1C1C1E, {"World Clock", "Alarm 07:00", "Stopwatch"}},
      {{"Music", "com.apple.Music"}, 0xFF2D55, {"Listen Now", "Library", "Recently Played"}},
  };
  return catalogue;
}

// The match is exact and case-sensitive: "com.apple.mobilesafari" gives 1, while
// "com.apple.MobileSafari" gives -1.
int AppCatalogue::indexOf(const std::string& bundleIdentifier) {
  const auto& all = apps();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].app.bundleIdentifier == bundleIdentifier) return static_cast<int>(i);
  }
  return -1;
}

// The home screen is tested first, so its name comes from PhoneModel and needs no catalogue entry.
std::string AppCatalogue::nameOf(const std::string& bundleIdentifier) {
  if (bundleIdentifier == PhoneModel::homeBundleIdentifier) return std::string(PhoneModel::homeName);
  const int index = indexOf(bundleIdentifier);
  // The sign is checked before the cast, because -1 as a size_t would index far outside the list.
  return index < 0 ? std::string() : apps()[static_cast<std::size_t>(index)].app.name;
}

// These are plain labels: "Mail" or "Notes" here has no link to the catalogue entry of the same
// name.
const std::vector<std::string>& AppCatalogue::listRows() {
  static const std::vector<std::string> rows{
      "Airplane Mode", "Wi-Fi", "Bluetooth", "Cellular", "Personal Hotspot", "Notifications",
      "Sounds & Haptics", "Focus", "Screen Time", "General", "Control Center",
      "Display & Brightness", "Home Screen", "Accessibility", "Wallpaper", "Siri & Search",
      "Face ID & Passcode", "Emergency SOS", "Battery", "Privacy & Security", "App Store",
      "Wallet", "Passwords", "Mail", "Contacts", "Calendar", "Notes", "Reminders",
  };
  return rows;
}

}  // namespace phonesim
