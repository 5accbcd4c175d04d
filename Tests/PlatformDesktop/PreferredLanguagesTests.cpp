/*
 * Checks how locale settings become language tags: first the conversion of one locale name, then
 * the ordered list built from four environment variables. Both tests walk a table, and the second
 * assigns all four variables for each row, so the machine's own locale does not leak into a
 * result.
 */
#include "Platform/Desktop/PreferredLanguages.h"

#include "TestSupport/EnvironmentScope.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {

TEST(PreferredLanguagesTest, LanguageTagFromLocaleName) {
    // The encoding after "." and the modifier after "@" are dropped and "_" becomes "-", so
    // "pt_BR.utf8@x" gives "pt-BR". "C", "POSIX" and malformed names such as "f r" give nullopt.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"fr_FR.UTF-8", "fr-FR"}, {"de_DE@euro", "de-DE"}, {"en", "en"},        {"pt_BR.utf8@x", "pt-BR"},
        {"C", std::nullopt},      {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt}, {"", std::nullopt},
        {".UTF-8", std::nullopt}, {"f r", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(PreferredLanguages::languageTag(name), expected);
    }
}

TEST(PreferredLanguagesTest, ListFromTheLocaleVariables) {
    // LC_ALL wins over LC_MESSAGES, which wins over LANG; the entries of LANGUAGE go before the
    // winner. A tag is listed once: "fr_FR:sv" with LANG "fr_FR.UTF-8" gives fr-FR, sv.
    const struct {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        std::vector<std::string> expected;
    } cases[] = {
        {"", "", "", "fr_FR.UTF-8", {"fr-FR"}},
        {"de:en_GB", "", "", "fr_FR.UTF-8", {"de", "en-GB", "fr-FR"}},
        {"fr_FR:sv", "", "", "fr_FR.UTF-8", {"fr-FR", "sv"}},
        {"", "ja_JP.UTF-8", "de_DE", "fr_FR", {"ja-JP"}},
        {"", "", "de_DE", "fr_FR", {"de-DE"}},
        {"fr", "", "", "C.UTF-8", {}},  // a C locale ignores LANGUAGE, as gettext does
        {"fr", "", "", "", {}},
        {"", "", "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("LANGUAGE=") + c.language + " LC_ALL=" + c.lcAll + " LC_MESSAGES=" + c.lcMessages +
                     " LANG=" + c.lang);
        tessaray::testing::EnvironmentScope scope{"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
        scope.assign("LANGUAGE", c.language);
        scope.assign("LC_ALL", c.lcAll);
        scope.assign("LC_MESSAGES", c.lcMessages);
        scope.assign("LANG", c.lang);
        EXPECT_EQ(PreferredLanguages::current(), c.expected);
    }
}

}  // namespace
}  // namespace tessaray
