#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaray {

namespace PreferredLanguages {

// The user's languages as language tags ("fr-FR"), most preferred first: the entries of
// LANGUAGE, then the locale that messages use (LC_ALL, else LC_MESSAGES, else LANG). As with
// gettext, LANGUAGE counts only when that locale is not the C or POSIX locale; with a C locale
// the list is empty.
std::vector<std::string> current();

// "fr_FR.UTF-8@euro" gives "fr-FR"; nothing for the C and POSIX locales and malformed names.
std::optional<std::string> languageTag(std::string_view localeName);

}  // namespace PreferredLanguages
}  // namespace tessaray
