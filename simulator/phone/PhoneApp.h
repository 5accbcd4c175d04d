#pragma once

#include <string>

namespace phonesim {

// One installed app as the app service lists it.
struct PhoneApp {
  std::string name;              // display name under the icon
  std::string bundleIdentifier;  // e.g. "com.apple.mobilesafari"
};

}  // namespace phonesim
