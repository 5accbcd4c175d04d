/*
 * Checks how each setting is worked out from three places: an environment variable, the value in
 * the store and a built-in default. The fixture puts an in-memory store behind the Settings
 * functions, so a test writes to the store or the environment and then reads through the same
 * calls the program uses. Most tests walk a table whose rows set or clear all their inputs, so
 * that no row depends on the one before. Later tests go the other way and check what the setters
 * store and what applyToEnvironment writes back. The last test needs no store and covers the raw
 * values, titles and order of the choices.
 */
#include "ControlKit/TessaraySettings.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Support/Environment.h"
#include "TestSupport/EnvironmentScope.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace tessaray {
namespace {

namespace Settings = TessaraySettings;

constexpr const char* fpsVariable = "TESSARAY_CAPTURE_FPS";
constexpr const char* keyboardVariable = "TESSARAY_KB_PHONE";
constexpr const char* landscapeVariable = "TESSARAY_LANDSCAPE";
constexpr const char* orientationVariable = "TESSARAY_HID_ORIENT";

// Every test starts with an empty in-memory store and none of the four variables, and leaves the
// process as it found it.
class TessaraySettingsTest : public ::testing::Test {
protected:
    // The Settings functions take no store argument and read the standard one, so this must run
    // before a test writes to defaults and expects them to notice.
    void SetUp() override { UserDefaults::setStandard(defaults); }
    // Runs while the fixture still holds defaults, so the standard store is replaced before the
    // fixture gives up its own reference.
    void TearDown() override { UserDefaults::setStandard(nullptr); }
    // An empty optional means that the variable is absent. The tables keep that apart from a
    // variable set to an empty or blank string.
    void setVariable(const char* name, const std::optional<std::string>& value) { environment.set(name, value); }

    // Several tests call Environment::set directly and not through this object, so a new variable
    // has to be listed here to be cleared before the test and put back after it.
    testing::EnvironmentScope environment{fpsVariable, keyboardVariable, landscapeVariable, orientationVariable};
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
};

TEST_F(TessaraySettingsTest, NothingStoredAndNoEnvironment) {
    // The setting and the rate it leads to are separate: automatic stays automatic here, while
    // captureFPS turns it into 120.
    EXPECT_EQ(Settings::frameRate(), Settings::FrameRate::automatic);
    EXPECT_EQ(Settings::captureFPS(), 120);
    EXPECT_EQ(Settings::keyboardMode(), Settings::KeyboardMode::automatic);
    EXPECT_EQ(Settings::landscapeHome(), Settings::LandscapeHome::automatic);
    // The only one of the four flags that is true with nothing stored. The other three stay false
    // until something is recorded.
    EXPECT_TRUE(Settings::showTouches());
    EXPECT_FALSE(Settings::didShowFirstHints());
    EXPECT_FALSE(Settings::setupChecklistSeen());
    EXPECT_FALSE(Settings::permissionsGateCompleted());
}

// A usable number in the variable beats the stored rate, and anything else is passed over as if
// the variable were not set. Unlike the stored setting, the variable is not limited to the offered
// choices: 90 is taken as it is.
TEST_F(TessaraySettingsTest, CaptureFPSOverride) {
    struct Case {
        const char* value;
        std::optional<int> result;  // none: falls back to the frame-rate setting
    };
    // White space around the number is dropped, one plus sign is allowed and results above 240
    // become 240, so 500 gives 240. The whole text must be a positive integer, which rules out
    // "1.5", "6 0" and "+-5". The two long numbers mark the edge of a signed 64-bit integer: the
    // largest one is still read and cut to 240, while the next one overflows and is ignored, not
    // cut.
    const Case cases[] = {
        {"500", 240},
        {" 90 \n", 90},
        {"+30", 30},
        {"240", 240},
        {"9223372036854775807", 240},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"fast", std::nullopt},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {"1.5", std::nullopt},
        {"+", std::nullopt},
        {"+-5", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"6 0", std::nullopt},
    };
    // Each row runs once with nothing stored and once with 60 stored. The second pass shows that a
    // rejected variable leads back to the stored setting and not to a fixed 120.
    for (const auto stored : {std::optional<std::int64_t>(), std::optional<std::int64_t>(60)}) {
        if (stored)
            defaults->setInteger(std::string(Settings::Keys::captureFPS), *stored);
        else
            defaults->remove(std::string(Settings::Keys::captureFPS));
        // With nothing stored the setting is automatic, which resolves to 120.
        const int fallback = stored ? 60 : 120;
        for (const auto& c : cases) {
            Environment::set(fpsVariable, c.value);
            // The quotes in the message make blank and padded values visible when a row fails.
            EXPECT_EQ(Settings::captureFPS(), c.result.value_or(fallback)) << "'" << c.value << "'";
        }
    }
}

// No conversion takes place on reading: the string "60", the floating-point 60.0 and true all
// count as nothing stored, although the flags further down do convert between kinds.
TEST_F(TessaraySettingsTest, StoredFrameRateCountsOnlyAsAnExactInteger) {
    struct Case {
        std::optional<DefaultsValue> stored;
        Settings::FrameRate rate;
        int fps;
    };
    // The integer 90 is well formed but is not one of the choices, so it gives automatic and 120.
    // As a variable the same number would have been used.
    const Case cases[] = {
        {std::nullopt, Settings::FrameRate::automatic, 120},
        {DefaultsValue(std::int64_t{90}), Settings::FrameRate::automatic, 120},
        {DefaultsValue(std::int64_t{60}), Settings::FrameRate::fps60, 60},
        {DefaultsValue(std::int64_t{120}), Settings::FrameRate::fps120, 120},
        {DefaultsValue(std::int64_t{0}), Settings::FrameRate::automatic, 120},
        {DefaultsValue(std::string("60")), Settings::FrameRate::automatic, 120},
        {DefaultsValue(60.0), Settings::FrameRate::automatic, 120},
        {DefaultsValue(true), Settings::FrameRate::automatic, 120},
    };
    for (const auto& c : cases) {
        if (c.stored)
            defaults->set(std::string(Settings::Keys::captureFPS), *c.stored);
        else
            defaults->remove(std::string(Settings::Keys::captureFPS));
        EXPECT_EQ(Settings::frameRate(), c.rate);
        // The capture variable is absent during this loop, so the rate can come only from the
        // stored value.
        EXPECT_EQ(Settings::captureFPS(), c.fps);
    }
    // The frame-rate setting itself never looks at the environment.
    defaults->setInteger(std::string(Settings::Keys::captureFPS), 60);
    // The variable and the store disagree on purpose, 120 against 60, so the result tells which of
    // them was read.
    Environment::set(fpsVariable, "120");
    EXPECT_EQ(Settings::frameRate(), Settings::FrameRate::fps60);
}

// A variable with any visible text decides alone, even when the text is unknown: "qwerty" with
// "de" stored gives automatic, not German. Only an absent or blank variable lets the store speak.
TEST_F(TessaraySettingsTest, KeyboardModeFromEnvironmentThenStore) {
    using Mode = Settings::KeyboardMode;
    struct Case {
        std::optional<std::string> variable;
        std::optional<DefaultsValue> stored;
        Mode mode;
    };
    // The variable is trimmed, compared without regard to case and may use other spellings such as
    // "English" or "en". The stored value gets none of this: "FR", " fr" and "en" give automatic,
    // as does an integer.
    const Case cases[] = {
        {"English", std::nullopt, Mode::us},
        {"ENGLISH", std::nullopt, Mode::us},
        {"en", std::nullopt, Mode::us},
        {"FR ", std::nullopt, Mode::fr},
        {"\tDe\n", std::nullopt, Mode::de},
        {"Physical", std::nullopt, Mode::physical},
        {"auto", DefaultsValue(std::string("de")), Mode::automatic},
        {"qwerty", DefaultsValue(std::string("de")), Mode::automatic},
        {"   ", DefaultsValue(std::string("de")), Mode::de},
        {"", DefaultsValue(std::string("fr")), Mode::fr},
        {std::nullopt, DefaultsValue(std::string("physical")), Mode::physical},
        {std::nullopt, DefaultsValue(std::string("FR")), Mode::automatic},
        {std::nullopt, DefaultsValue(std::string(" fr")), Mode::automatic},
        {std::nullopt, DefaultsValue(std::string("en")), Mode::automatic},
        {std::nullopt, DefaultsValue(std::int64_t{1}), Mode::automatic},
        {std::nullopt, std::nullopt, Mode::automatic},
    };
    for (const auto& c : cases) {
        setVariable(keyboardVariable, c.variable);
        if (c.stored)
            defaults->set(std::string(Settings::Keys::keyboard), *c.stored);
        else
            defaults->remove(std::string(Settings::Keys::keyboard));
        // Only the failure message uses "(none)"; the row itself left the variable unset.
        EXPECT_EQ(Settings::keyboardMode(), c.mode) << "variable '" << c.variable.value_or("(none)") << "'";
    }
}

// Three sources are asked in turn: the landscape variable, the orientation variable, then the
// store. Each is reached only when those before it did not settle the matter.
TEST_F(TessaraySettingsTest, LandscapeHomeFromBothVariablesThenStore) {
    using Home = Settings::LandscapeHome;
    struct Case {
        std::optional<std::string> landscape;
        std::optional<std::string> orientation;
        std::optional<std::string> stored;
        Home home;
    };
    // Visible text in the landscape variable ends the search, so "sideways" gives automatic
    // although both other sources say buffer. If it is absent or blank, the orientation variable
    // counts only when it says "off", "0" or "buffer" in any case, and all three mean buffer.
    // Another value such as "1" is skipped, which is why "1" with "left" stored gives left, and
    // "on" with nothing stored gives automatic. Stored text must match exactly, so "Left" is not
    // left.
    const Case cases[] = {
        {"HomeLeft", std::nullopt, std::nullopt, Home::left},
        {"LEFT", std::nullopt, std::nullopt, Home::left},
        {" buffer\n", std::nullopt, std::nullopt, Home::buffer},
        {"right", "buffer", "left", Home::automatic},
        {"sideways", "buffer", "buffer", Home::automatic},
        {" ", "OFF", std::nullopt, Home::buffer},
        {std::nullopt, "Off", std::nullopt, Home::buffer},
        {std::nullopt, "0", "left", Home::buffer},
        {std::nullopt, "BUFFER", std::nullopt, Home::buffer},
        {std::nullopt, "1", "left", Home::left},
        {std::nullopt, "on", std::nullopt, Home::automatic},
        {std::nullopt, std::nullopt, "left", Home::left},
        {std::nullopt, std::nullopt, "buffer", Home::buffer},
        {std::nullopt, std::nullopt, "right", Home::automatic},
        {std::nullopt, std::nullopt, "Left", Home::automatic},
        {std::nullopt, std::nullopt, "automatic", Home::automatic},
        {std::nullopt, std::nullopt, std::nullopt, Home::automatic},
    };
    for (const auto& c : cases) {
        // Both variables are written for each row, absent ones included, since a leftover
        // landscape value would hide the two sources behind it.
        setVariable(landscapeVariable, c.landscape);
        setVariable(orientationVariable, c.orientation);
        if (c.stored)
            defaults->setString(std::string(Settings::Keys::landscape), *c.stored);
        else
            defaults->remove(std::string(Settings::Keys::landscape));
        EXPECT_EQ(Settings::landscapeHome(), c.home)
            << c.landscape.value_or("(none)") << " / " << c.orientation.value_or("(none)") << " / "
            << c.stored.value_or("(none)");
    }
}

// The flags are lenient where the frame rate is strict: a number or a string can also stand for
// true or false.
TEST_F(TessaraySettingsTest, FlagsReadAnyStoredKindAsATruthValue) {
    struct Case {
        DefaultsValue stored;
        bool value;
    };
    // Numbers are true unless they are zero, so -1 and 0.5 count as true. Among the strings, "1",
    // "true" and "yes" are true, while "no", "0" and the empty string are false. A DefaultsData
    // value is false.
    const Case cases[] = {
        {DefaultsValue(true), true},
        {DefaultsValue(false), false},
        {DefaultsValue(std::int64_t{0}), false},
        {DefaultsValue(std::int64_t{2}), true},
        {DefaultsValue(std::int64_t{-1}), true},
        {DefaultsValue(0.0), false},
        {DefaultsValue(0.5), true},
        {DefaultsValue(std::string("1")), true},
        {DefaultsValue(std::string("true")), true},
        {DefaultsValue(std::string("yes")), true},
        {DefaultsValue(std::string("no")), false},
        {DefaultsValue(std::string("0")), false},
        {DefaultsValue(std::string("")), false},
        {DefaultsValue(DefaultsData{1}), false},
    };
    // Ties a key to the function that should read it. A reader that looked at another key would
    // fail, because the other keys do not change along with the rows.
    struct Flag {
        std::string_view key;
        bool (*read)();
    };
    const Flag flags[] = {
        {Settings::Keys::showTouches, Settings::showTouches},
        {Settings::Keys::didShowHints, Settings::didShowFirstHints},
        {Settings::Keys::setupSeen, Settings::setupChecklistSeen},
        {Settings::Keys::permissionsGate, Settings::permissionsGateCompleted},
    };
    // Four flags times fourteen values. For showTouches the false rows matter most: its default is
    // true, so false can come only from the stored value.
    for (const auto& flag : flags) {
        for (const auto& c : cases) {
            defaults->set(std::string(flag.key), c.stored);
            // The index names only the kind of the value, so rows of one kind, such as the
            // integers 2 and -1, give the same message.
            EXPECT_EQ(flag.read(), c.value) << flag.key << " stored kind " << c.stored.index();
        }
    }
}

// Compares the stored objects themselves, because a value of the wrong kind could be written and
// then ignored by a strict reader.
TEST_F(TessaraySettingsTest, SettersStoreTheirOwnKind) {
    Settings::setFrameRate(Settings::FrameRate::fps60);
    // Choosing automatic writes a value of its own and does not remove the key.
    Settings::setKeyboardMode(Settings::KeyboardMode::automatic);
    Settings::setLandscapeHome(Settings::LandscapeHome::automatic);
    // False is the opposite of this flag's default, so the read at the end of the test proves that
    // the stored value was used.
    Settings::setShowTouches(false);
    Settings::setDidShowFirstHints(true);
    Settings::setSetupChecklistSeen(true);
    Settings::setPermissionsGateCompleted(true);
    // Must be an integer: frameRate would treat "60" or 60.0 as nothing stored.
    EXPECT_EQ(defaults->object(Settings::Keys::captureFPS), DefaultsValue(std::int64_t{60}));
    EXPECT_EQ(defaults->object(Settings::Keys::keyboard), DefaultsValue(std::string("auto")));
    // The raw text of the automatic landscape choice is "right", whereas the keyboard's automatic
    // choice is "auto".
    EXPECT_EQ(defaults->object(Settings::Keys::landscape), DefaultsValue(std::string("right")));
    EXPECT_EQ(defaults->object(Settings::Keys::showTouches), DefaultsValue(false));
    EXPECT_EQ(defaults->object(Settings::Keys::didShowHints), DefaultsValue(true));
    EXPECT_EQ(defaults->object(Settings::Keys::setupSeen), DefaultsValue(true));
    EXPECT_EQ(defaults->object(Settings::Keys::permissionsGate), DefaultsValue(true));
    EXPECT_FALSE(Settings::showTouches());
    // Nothing is cached: a change in the store is seen by the next read.
    defaults->setInteger(std::string(Settings::Keys::captureFPS), 120);
    EXPECT_EQ(Settings::frameRate(), Settings::FrameRate::fps120);
}

// The home is resolved first, with the same precedence as landscapeHome, and both variables are
// then brought into line with the result.
TEST_F(TessaraySettingsTest, ApplyToEnvironmentWritesTheResolvedValues) {
    struct Case {
        std::optional<std::string> storedLandscape;
        std::optional<std::string> landscapeBefore;
        std::optional<std::string> orientationBefore;
        std::optional<std::string> landscapeAfter;
        std::optional<std::string> orientationAfter;
    };
    // When the result is left or automatic, its raw text goes into the landscape variable and the
    // orientation variable is removed. When it is buffer, the orientation variable says "buffer",
    // and the landscape variable is set only in the row where it said so already. In the last row
    // "HomeLeft" beats both the stored buffer and the "0", so "left" is written and the "0"
    // disappears.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "right", std::nullopt},
        {"left", std::nullopt, "1", "left", std::nullopt},
        {"right", std::nullopt, "yes", "right", std::nullopt},
        {"buffer", std::nullopt, std::nullopt, std::nullopt, "buffer"},
        {std::nullopt, "buffer", std::nullopt, "buffer", "buffer"},
        {std::nullopt, std::nullopt, "off", std::nullopt, "buffer"},
        {"buffer", "HomeLeft", "0", "left", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.storedLandscape)
            Settings::setLandscapeHome(*Settings::landscapeHomeFromRaw(*c.storedLandscape));
        else
            defaults->remove(std::string(Settings::Keys::landscape));
        // The starting values go in before the call because applyToEnvironment both reads and
        // overwrites these variables.
        setVariable(landscapeVariable, c.landscapeBefore);
        setVariable(orientationVariable, c.orientationBefore);
        Settings::applyToEnvironment();
        EXPECT_EQ(Environment::get(landscapeVariable), c.landscapeAfter);
        EXPECT_EQ(Environment::get(orientationVariable), c.orientationAfter);
    }
}

// What applyToEnvironment writes has the same rank as an override given at launch, so the two
// cannot be told apart afterwards.
TEST_F(TessaraySettingsTest, LaunchOverridesWinUntilTheSettingsPanelClearsThem) {
    Settings::setFrameRate(Settings::FrameRate::fps60);
    Settings::setKeyboardMode(Settings::KeyboardMode::fr);
    Environment::set(fpsVariable, " 30 ");
    Environment::set(keyboardVariable, "English");
    Settings::applyToEnvironment();
    // The resolved value is written back in its plain form: " 30 " becomes "30" and "English"
    // becomes "us". The stored 60 and French are not used.
    EXPECT_EQ(Environment::get(fpsVariable), "30");
    EXPECT_EQ(Environment::get(keyboardVariable), "us");
    EXPECT_EQ(Settings::captureFPS(), 30);

    // The settings panel's Done: the four variables go first, then the stored choices are applied.
    for (const char* name : {fpsVariable, keyboardVariable, landscapeVariable, orientationVariable})
        Environment::unset(name);
    // Without the clearing above, this call would find its own earlier "30" and "us", rank them
    // above the store and write them again.
    Settings::applyToEnvironment();
    EXPECT_EQ(Settings::captureFPS(), 60);
    EXPECT_EQ(Settings::keyboardMode(), Settings::KeyboardMode::fr);
    // With no override left, the variables now carry the stored choices.
    EXPECT_EQ(Environment::get(fpsVariable), "60");
    EXPECT_EQ(Environment::get(keyboardVariable), "fr");
}

TEST(TessaraySettingsEnumerations, RawValuesTitlesAndOrder) {
    using namespace Settings;
    // The position in this table is also the expected position in allFrameRates, so reordering the
    // choices fails the test.
    const std::pair<int, std::string_view> rates[] = {{0, "Automatic (120)"}, {60, "60 fps"}, {120, "120 fps"}};
    // Stops the test on a mismatch, because the loop runs to the length of the list and would
    // otherwise read past the end of this table.
    ASSERT_EQ(allFrameRates.size(), std::size(rates));
    for (std::size_t i = 0; i < allFrameRates.size(); ++i) {
        EXPECT_EQ(rawValue(allFrameRates[i]), rates[i].first);
        EXPECT_EQ(title(allFrameRates[i]), rates[i].second);
        // The way back from raw value to choice must undo rawValue for each entry.
        EXPECT_EQ(frameRateFromRaw(rates[i].first), allFrameRates[i]);
    }
    // Automatic has the raw value 0 but never means a rate of 0.
    EXPECT_EQ(resolvedFPS(FrameRate::automatic), 120);
    EXPECT_EQ(resolvedFPS(FrameRate::fps60), 60);
    EXPECT_EQ(resolvedFPS(FrameRate::fps120), 120);

    const std::pair<std::string_view, std::string_view> modes[] = {{"auto", "Detect automatically"},
                                                                   {"fr", "French AZERTY"},
                                                                   {"us", "US / IT / ES QWERTY"},
                                                                   {"de", "German QWERTZ"},
                                                                   {"physical", "Match this computer’s keys"}};
    ASSERT_EQ(allKeyboardModes.size(), std::size(modes));
    for (std::size_t i = 0; i < allKeyboardModes.size(); ++i) {
        EXPECT_EQ(rawValue(allKeyboardModes[i]), modes[i].first);
        EXPECT_EQ(title(allKeyboardModes[i]), modes[i].second);
        EXPECT_EQ(keyboardModeFromRaw(modes[i].first), allKeyboardModes[i]);
    }

    // "right" carries the title "Automatic", so the raw text and the title of this choice do not
    // resemble each other.
    const std::pair<std::string_view, std::string_view> homes[] = {
        {"right", "Automatic"}, {"left", "Home on left"}, {"buffer", "No remap (debug)"}};
    ASSERT_EQ(allLandscapeHomes.size(), std::size(homes));
    for (std::size_t i = 0; i < allLandscapeHomes.size(); ++i) {
        EXPECT_EQ(rawValue(allLandscapeHomes[i]), homes[i].first);
        EXPECT_EQ(title(allLandscapeHomes[i]), homes[i].second);
        EXPECT_EQ(landscapeHomeFromRaw(homes[i].first), allLandscapeHomes[i]);
    }

    // Raw values match exactly.
    EXPECT_FALSE(frameRateFromRaw(90));
    // Ignoring case belongs to reading the variable, where "FR " is accepted, and not to this
    // conversion.
    EXPECT_FALSE(keyboardModeFromRaw("FR"));
    EXPECT_FALSE(keyboardModeFromRaw("automatic"));
    EXPECT_FALSE(landscapeHomeFromRaw("automatic"));
}

}  // namespace
}  // namespace tessaray
