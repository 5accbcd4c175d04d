/*
 * Resolves the user's settings from three sources: process environment variables, the stored user
 * defaults and built-in fallbacks. The readers turn raw text or numbers into enum values through
 * the raw-value functions, and the setters write the same raw values back, so both directions must
 * keep using one spelling. Only the frame rate, keyboard and landscape choices have environment
 * variables; the flags come from the stored defaults alone. applyToEnvironment closes the loop by
 * writing the resolved choices into the variables that the readers consult first.
 */
#include "TessaraySettings.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Support/Environment.h"
#include "Support/StderrLine.h"
#include "Support/TextTrim.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace tessaray::TessaraySettings {

namespace {

constexpr const char* captureFPSVariable = "TESSARAY_CAPTURE_FPS";
constexpr const char* keyboardVariable = "TESSARAY_KB_PHONE";
constexpr const char* landscapeVariable = "TESSARAY_LANDSCAPE";
constexpr const char* orientationVariable = "TESSARAY_HID_ORIENT";

// Upper bound for a frame rate given through the environment; stored choices resolve to 60 or 120
// and never reach it.
constexpr int maxCaptureFPS = 240;

// The variable's value trimmed, when it exists and is not blank.
std::optional<std::string> override(const char* name) {
    const auto value = Environment::get(name);
    if (!value) return std::nullopt;
    const auto text = trimWhitespaceAndNewlines(*value);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Lets the callers compare against lowercase literals, so "DE" and "de" choose the same layout.
// Only ASCII letters are folded.
std::optional<std::string> lowercasedOverride(const char* name) {
    auto value = override(name);
    if (value) *value = asciiLowercased(*value);
    return value;
}

// An optional sign, then digits only, within the range of a signed 64-bit integer.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        // The sign is taken off here because from_chars reads no sign into an unsigned number. A
        // second sign, as in "+-5", then fails the digit check.
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Checked up front because from_chars stops at the first non-digit and still reports success,
    // so "60fps" would otherwise pass as 60.
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (parsed.ec != std::errc()) return std::nullopt;
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative range reaches one further than the positive: 9223372036854775808 is
        // accepted after a minus sign and refused without one. That one magnitude returns the
        // minimum directly, since it does not fit in int64_t before being negated.
        if (magnitude > limit + 1) return std::nullopt;
        return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > limit) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// A stored value read as a truth value: numbers are true when not zero, texts when they say so.
bool truthValue(const DefaultsValue& value) {
    if (const auto* flag = std::get_if<bool>(&value)) return *flag;
    if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer != 0;
    if (const auto* floating = std::get_if<double>(&value)) return *floating != 0;
    // The match is exact and case-sensitive: "yes" is true, while "YES" and "on" are false.
    if (const auto* text = std::get_if<std::string>(&value)) return *text == "1" || *text == "true" || *text == "yes";
    return false;
}

// The fallback applies only when nothing is stored under the key. A stored value that truthValue
// does not recognise counts as false, even where the fallback is true.
bool storedFlag(std::string_view key, bool whenAbsent) {
    const auto value = UserDefaults::standard()->object(key);
    return value ? truthValue(*value) : whenAbsent;
}

// A choice that cannot be saved (the settings file is full) still holds for this run, and says why
// it will not be there at the next.
void store(std::string_view key, DefaultsValue value) {
    try {
        UserDefaults::standard()->set(std::string(key), std::move(value));
    } catch (const UserDefaultsError& error) {
        writeStderrLine("TessaraySettings: " + error.description());
    }
}

void storeFlag(std::string_view key, bool value) { store(key, DefaultsValue(value)); }

std::string decimalText(long long value) {
    // The longest value, "-9223372036854775808", takes 20 characters. to_chars writes no
    // terminator, so the returned pointer marks where the text ends.
    char buffer[24];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

}  // namespace

int rawValue(FrameRate value) {
    switch (value) {
    case FrameRate::automatic: return 0;
    case FrameRate::fps60: return 60;
    case FrameRate::fps120: return 120;
    }
    // Reached only by a value outside the enumerators, which is then treated like automatic.
    return 0;
}

// Searches allFrameRates, so a new rate must be added to that array as well as to rawValue, or it
// cannot be read back. A raw value such as 30 gives none.
std::optional<FrameRate> frameRateFromRaw(long long raw) {
    for (const auto rate : allFrameRates)
        if (rawValue(rate) == raw) return rate;
    return std::nullopt;
}

std::string_view title(FrameRate value) {
    switch (value) {
    case FrameRate::automatic: return "Automatic (120)";
    case FrameRate::fps60: return "60 fps";
    case FrameRate::fps120: return "120 fps";
    }
    return "";
}

// Automatic resolves to 120, the number its title promises.
int resolvedFPS(FrameRate value) { return value == FrameRate::fps60 ? 60 : 120; }

std::string_view rawValue(KeyboardMode value) {
    switch (value) {
    case KeyboardMode::automatic: return "auto";
    case KeyboardMode::fr: return "fr";
    case KeyboardMode::us: return "us";
    case KeyboardMode::de: return "de";
    case KeyboardMode::physical: return "physical";
    }
    return "auto";
}

// The comparison is exact, so text from the environment has to be lowercased before it comes here.
std::optional<KeyboardMode> keyboardModeFromRaw(std::string_view raw) {
    for (const auto mode : allKeyboardModes)
        if (rawValue(mode) == raw) return mode;
    return std::nullopt;
}

std::string_view title(KeyboardMode value) {
    switch (value) {
    case KeyboardMode::automatic: return "Detect automatically";
    case KeyboardMode::fr: return "French AZERTY";
    case KeyboardMode::us: return "US / IT / ES QWERTY";
    case KeyboardMode::de: return "German QWERTZ";
    case KeyboardMode::physical: return "Match this computer’s keys";
    }
    return "";
}

// These spellings are both stored and read back from the environment; changing one orphans the
// values already saved, which would then read as automatic.
std::string_view rawValue(LandscapeHome value) {
    switch (value) {
    case LandscapeHome::automatic: return "right";
    case LandscapeHome::left: return "left";
    case LandscapeHome::buffer: return "buffer";
    }
    return "right";
}

std::optional<LandscapeHome> landscapeHomeFromRaw(std::string_view raw) {
    for (const auto home : allLandscapeHomes)
        if (rawValue(home) == raw) return home;
    return std::nullopt;
}

std::string_view title(LandscapeHome value) {
    switch (value) {
    case LandscapeHome::automatic: return "Automatic";
    case LandscapeHome::left: return "Home on left";
    case LandscapeHome::buffer: return "No remap (debug)";
    }
    return "";
}

FrameRate frameRate() {
    // Only an integer counts; a stored 60.0 or "60" is not a frame-rate choice.
    const auto stored = UserDefaults::standard()->integer(Keys::captureFPS);
    if (stored == 120) return FrameRate::fps120;
    if (stored == 60) return FrameRate::fps60;
    return FrameRate::automatic;
}

// Stored as a 64-bit integer because frameRate reads it back with integer(). Automatic is saved as
// 0, which frameRate maps back to automatic.
void setFrameRate(FrameRate value) { store(Keys::captureFPS, DefaultsValue(std::int64_t{rawValue(value)})); }

int captureFPS() {
    if (const auto text = override(captureFPSVariable)) {
        // Text that is not a positive integer, such as "abc", "0" or "-5", is ignored and the
        // stored choice decides. A value of "500" gives 240; the minimum is taken in 64 bits,
        // before the narrowing cast, so a huge number cannot wrap.
        if (const auto fps = decimalInteger(*text); fps && *fps > 0)
            return static_cast<int>(std::min<std::int64_t>(*fps, maxCaptureFPS));
    }
    return resolvedFPS(frameRate());
}

KeyboardMode keyboardMode() {
    if (const auto value = lowercasedOverride(keyboardVariable)) {
        if (*value == "en" || *value == "english") return KeyboardMode::us;
        // An unknown layout name in the variable means automatic; it does not fall through to the
        // stored choice.
        return keyboardModeFromRaw(*value).value_or(KeyboardMode::automatic);
    }
    if (const auto stored = UserDefaults::standard()->string(Keys::keyboard))
        return keyboardModeFromRaw(*stored).value_or(KeyboardMode::automatic);
    return KeyboardMode::automatic;
}

void setKeyboardMode(KeyboardMode value) {
    store(Keys::keyboard, DefaultsValue(std::string(rawValue(value))));
}

// The landscape variable decides alone whenever it is not blank: anything but the left and buffer
// spellings, "right" included, gives automatic. The orientation variable is asked next and can
// only select buffer; with any other text the stored choice still decides.
LandscapeHome landscapeHome() {
    if (const auto value = lowercasedOverride(landscapeVariable)) {
        if (*value == "left" || *value == "homeleft") return LandscapeHome::left;
        if (*value == "buffer") return LandscapeHome::buffer;
        return LandscapeHome::automatic;
    }
    if (const auto value = lowercasedOverride(orientationVariable)) {
        if (*value == "buffer" || *value == "off" || *value == "0") return LandscapeHome::buffer;
    }
    const auto stored = UserDefaults::standard()->string(Keys::landscape).value_or("right");
    return landscapeHomeFromRaw(stored).value_or(LandscapeHome::automatic);
}

void setLandscapeHome(LandscapeHome value) {
    store(Keys::landscape, DefaultsValue(std::string(rawValue(value))));
}

bool showTouches() { return storedFlag(Keys::showTouches, true); }
void setShowTouches(bool value) { storeFlag(Keys::showTouches, value); }
bool didShowFirstHints() { return storedFlag(Keys::didShowHints, false); }
void setDidShowFirstHints(bool value) { storeFlag(Keys::didShowHints, value); }
bool setupChecklistSeen() { return storedFlag(Keys::setupSeen, false); }
void setSetupChecklistSeen(bool value) { storeFlag(Keys::setupSeen, value); }
bool permissionsGateCompleted() { return storedFlag(Keys::permissionsGate, false); }
void setPermissionsGateCompleted(bool value) { storeFlag(Keys::permissionsGate, value); }

void applyToEnvironment() {
    // Writes the resolved number, so an automatic choice goes out as "120". From then on
    // captureFPS finds this variable first, ahead of the stored choice.
    Environment::set(captureFPSVariable, decimalText(captureFPS()));
    Environment::set(keyboardVariable, std::string(rawValue(keyboardMode())));
    switch (landscapeHome()) {
    case LandscapeHome::automatic:
        Environment::set(landscapeVariable, "right");
        // Removed so that an earlier "buffer" in this variable cannot contradict the landscape
        // variable just written.
        Environment::unset(orientationVariable);
        break;
    case LandscapeHome::left:
        Environment::set(landscapeVariable, "left");
        Environment::unset(orientationVariable);
        break;
    // The landscape variable needs no write: this case arises only when it is absent, blank or
    // already says "buffer", and so a later landscapeHome call gives buffer again.
    case LandscapeHome::buffer: Environment::set(orientationVariable, "buffer"); break;
    }
}

}  // namespace tessaray::TessaraySettings
