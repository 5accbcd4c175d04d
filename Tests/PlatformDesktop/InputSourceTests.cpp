/*
 * Checks how a keyboard layout in XKB terms, a layout and a variant, becomes a macOS-style input
 * source identifier. Three table tests feed pure functions: one maps a layout to its identifier,
 * the other two extract a layout from the text of an X property or of a keyboard defaults file.
 * The fixture tests then run the whole lookup and fix its order: the override variable, the XKB
 * variables, the defaults file when no display can be asked, and at last an empty string.
 */
#include "Platform/Desktop/InputSource.h"

#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tessaray {
namespace {

using InputSource::XkbLayout;

TEST(InputSourceTest, IdentifierForLayout) {
    // A known variant has its own identifier, as dvorak and "ch" with "fr" do. An unknown one,
    // such as euro or bepo, falls back to its layout. A layout without an entry, here "lt", is
    // appended to the prefix as it is.
    const std::pair<XkbLayout, std::string> cases[] = {
        {{"us", ""}, "com.apple.keylayout.US"},
        {{"us", "dvorak"}, "com.apple.keylayout.Dvorak"},
        {{"us", "intl"}, "com.apple.keylayout.USInternational-PC"},
        {{"us", "euro"}, "com.apple.keylayout.US"},
        {{"gb", ""}, "com.apple.keylayout.British"},
        {{"fr", ""}, "com.apple.keylayout.French"},
        {{"fr", "bepo"}, "com.apple.keylayout.French"},
        {{"be", ""}, "com.apple.keylayout.Belgian"},
        {{"de", "nodeadkeys"}, "com.apple.keylayout.German"},
        {{"ch", ""}, "com.apple.keylayout.SwissGerman"},
        {{"ch", "fr"}, "com.apple.keylayout.SwissFrench"},
        {{"se", ""}, "com.apple.keylayout.Swedish-Pro"},
        {{"ca", ""}, "com.apple.keylayout.CanadianFrench-PC"},
        {{"ca", "eng"}, "com.apple.keylayout.Canadian"},
        {{"lt", ""}, "com.apple.keylayout.lt"},
    };
    for (const auto& [layout, expected] : cases) {
        SCOPED_TRACE(layout.layout + "(" + layout.variant + ")");
        EXPECT_EQ(InputSource::identifierFor(layout), expected);
    }
}

TEST(InputSourceTest, LayoutFromRulesNamesProperty) {
    using namespace std::string_literals;
    // The fields end in NUL: rules, model, layouts, variants, options. The s suffix keeps those
    // NULs; as a plain C string the text would stop after "evdev". Layouts and variants pair up by
    // position, so the empty first variant belongs to "us".
    const std::string twoGroups = "evdev\0pc105\0us,de\0,nodeadkeys\0grp:alt_shift_toggle\0"s;
    const struct {
        std::string property;
        // Index into the comma-separated lists. A variant list may be shorter: for "fr,ru" with
        // "bepo", group 1 is "ru" without a variant. A last field without its NUL is still read,
        // while a missing or empty layout, or a space or newline within a name, gives no layout at
        // all.
        unsigned group;
        std::optional<XkbLayout> expected;
    } cases[] = {
        {twoGroups, 0, XkbLayout{"us", ""}},
        {twoGroups, 1, XkbLayout{"de", "nodeadkeys"}},
        {twoGroups, 3, XkbLayout{"us", ""}},  // a group beyond the list falls back to the first
        {"evdev\0pc105\0fr"s, 0, XkbLayout{"fr", ""}},
        {"evdev\0pc105\0fr,ru\0bepo\0"s, 1, XkbLayout{"ru", ""}},
        {"evdev\0pc105"s, 0, std::nullopt},
        {"evdev\0pc105\0\0\0"s, 0, std::nullopt},
        {"evdev\0pc105\0f r\0\0"s, 0, std::nullopt},
        {"evdev\0pc105\0fr\0a\nb\0"s, 0, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        // PrintToString escapes the NULs, which would otherwise garble the trace.
        SCOPED_TRACE(::testing::PrintToString(c.property) + " group " + std::to_string(c.group));
        EXPECT_EQ(InputSource::fromRulesNames(c.property, c.group), c.expected);
    }
}

TEST(InputSourceTest, LayoutFromKeyboardDefaults) {
    // The file has shell syntax but is only parsed: quotes of both kinds, "export" and a CR at the
    // line end are accepted, commented lines are skipped and the last assignment wins. Of a list
    // the first entry counts, so "fr,us" with "oss," is French oss. A command substitution is no
    // layout name and gives nothing.
    const std::pair<std::string, std::optional<XkbLayout>> cases[] = {
        {"# KEYBOARD CONFIGURATION FILE\nXKBMODEL=\"pc105\"\nXKBLAYOUT=\"fr,us\"\nXKBVARIANT=\"oss,\"\n"
         "XKBOPTIONS=\"\"\nBACKSPACE=\"guess\"\n",
         XkbLayout{"fr", "oss"}},
        {"XKBLAYOUT=de\n", XkbLayout{"de", ""}},
        {"export XKBLAYOUT='gb'\r\n", XkbLayout{"gb", ""}},
        {"XKBLAYOUT=\"us\"\nXKBLAYOUT=\"ch\"\nXKBVARIANT=\"fr\"", XkbLayout{"ch", "fr"}},
        {"# XKBLAYOUT=\"fr\"\nXKBMODEL=\"pc105\"\n", std::nullopt},
        {"XKBLAYOUT=\"\"\n", std::nullopt},
        {"XKBLAYOUT=\"$(reboot)\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [contents, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(contents));
        EXPECT_EQ(InputSource::fromKeyboardDefaults(contents), expected);
    }
}

class CurrentInputSourceTest : public ::testing::Test {
protected:
    // The stream closes on return, so the lookup that follows sees the full contents.
    void writeDefaults(const std::string& contents) {
        std::ofstream file(defaultsPath);
        file << contents;
    }

    // Clears these variables before each test and restores them afterwards, which also undoes what
    // the tests set. A test that sets a further variable has to add it here, or the value leaks
    // into later tests.
    tessaray::testing::EnvironmentScope environment{"TESSARAY_INPUT_SOURCE", "XKB_DEFAULT_LAYOUT",
                                                    "XKB_DEFAULT_VARIANT", "DISPLAY"};
    tessaray::testing::TempDir folder;
    // Needs `folder` above it. Tests that skip writeDefaults() look up a path where nothing was
    // written.
    std::string defaultsPath = folder.file("keyboard");
};

TEST_F(CurrentInputSourceTest, OverrideWinsOverEveryLayoutSource) {
    writeDefaults("XKBLAYOUT=de\n");
    Environment::set("XKB_DEFAULT_LAYOUT", "fr");
    // Each source names a different layout, so the result tells which one was used. The
    // surrounding spaces and the newline must be trimmed off.
    Environment::set("TESSARAY_INPUT_SOURCE", "  com.apple.keylayout.ABC-AZERTY\n");
    EXPECT_EQ(InputSource::currentIdentifier(defaultsPath), "com.apple.keylayout.ABC-AZERTY");
}

TEST_F(CurrentInputSourceTest, BlankOverrideIsIgnored) {
    // Only whitespace remains, which counts as no override, so the lookup moves on to the XKB
    // variables.
    Environment::set("TESSARAY_INPUT_SOURCE", " \t");
    Environment::set("XKB_DEFAULT_LAYOUT", "fr");
    EXPECT_EQ(InputSource::currentIdentifier(defaultsPath), "com.apple.keylayout.French");
}

TEST_F(CurrentInputSourceTest, EnvironmentLayoutComesBeforeTheDefaultsFile) {
    writeDefaults("XKBLAYOUT=fr\n");
    // The first entries of both lists go together: "us" with "dvorak".
    Environment::set("XKB_DEFAULT_LAYOUT", "us,de");
    Environment::set("XKB_DEFAULT_VARIANT", "dvorak,");
    EXPECT_EQ(InputSource::currentIdentifier(defaultsPath), "com.apple.keylayout.Dvorak");
}

TEST_F(CurrentInputSourceTest, DefaultsFileWithoutDisplay) {
    writeDefaults("XKBLAYOUT=\"de\"\n");
    EXPECT_EQ(InputSource::currentIdentifier(defaultsPath), "com.apple.keylayout.German");
}

TEST_F(CurrentInputSourceTest, UnreachableDisplayFallsBackToTheDefaultsFile) {
    writeDefaults("XKBLAYOUT=\"be\"\n");
    // A display name inside the temporary folder, where no server listens, so the connection fails
    // and the lookup has to carry on.
    Environment::set("DISPLAY", folder.file("no-such-server") + ":0");
    EXPECT_EQ(InputSource::currentIdentifier(defaultsPath), "com.apple.keylayout.Belgian");
}

TEST_F(CurrentInputSourceTest, EmptyWhenNothingNamesALayout) {
    // The fixture has cleared the variables and no file was written. The answer is an empty
    // string, not a guessed default such as US.
    EXPECT_EQ(InputSource::currentIdentifier(defaultsPath), "");
}

}  // namespace
}  // namespace tessaray
