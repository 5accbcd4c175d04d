#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PhoneApp.h"

namespace phonesim {

// One installed app with what its screen shows.
struct CatalogueApp {
  PhoneApp app;
  std::uint32_t iconColour = 0;  // 0xRRGGBB
  std::vector<std::string> body; // lines of the app's screen under its title
};

// The simulated phone's installed apps, in home-screen order.
class AppCatalogue {
 public:
  static const std::vector<CatalogueApp>& apps();
  // Index into apps(), or -1.
  static int indexOf(const std::string& bundleIdentifier);
  // The display name of an installed app or of the home screen; empty for anything else.
  static std::string nameOf(const std::string& bundleIdentifier);
  // Rows of the list app.
  static const std::vector<std::string>& listRows();
};

}  // namespace phonesim
