#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// The user's settings. Every read consults the environment override first, then the stored user
// default, then a built-in default; nothing is cached.
namespace TessaraySettings {

namespace Keys {
inline constexpr std::string_view captureFPS = "tessaray.captureFPS";
inline constexpr std::string_view keyboard = "tessaray.keyboardPhone";
inline constexpr std::string_view landscape = "tessaray.landscapeHome";
inline constexpr std::string_view didShowHints = "tessaray.didShowFirstHints";
inline constexpr std::string_view setupSeen = "tessaray.setupChecklistSeen";
inline constexpr std::string_view permissionsGate = "tessaray.permissionsGateCompleted";
inline constexpr std::string_view showTouches = "tessaray.showTouches";
}  // namespace Keys

enum class FrameRate { automatic, fps60, fps120 };
int rawValue(FrameRate value);
std::optional<FrameRate> frameRateFromRaw(long long raw);  // exactly 0, 60 and 120
std::string_view title(FrameRate value);
int resolvedFPS(FrameRate value);
inline constexpr std::array<FrameRate, 3> allFrameRates{FrameRate::automatic, FrameRate::fps60, FrameRate::fps120};

// `automatic` is the case whose raw value is "auto".
enum class KeyboardMode { automatic, fr, us, de, physical };
std::string_view rawValue(KeyboardMode value);
std::optional<KeyboardMode> keyboardModeFromRaw(std::string_view raw);
std::string_view title(KeyboardMode value);
inline constexpr std::array<KeyboardMode, 5> allKeyboardModes{KeyboardMode::automatic, KeyboardMode::fr, KeyboardMode::us,
                                                              KeyboardMode::de, KeyboardMode::physical};

// `automatic` has the raw value "right".
enum class LandscapeHome { automatic, left, buffer };
std::string_view rawValue(LandscapeHome value);
std::optional<LandscapeHome> landscapeHomeFromRaw(std::string_view raw);
std::string_view title(LandscapeHome value);
inline constexpr std::array<LandscapeHome, 3> allLandscapeHomes{LandscapeHome::automatic, LandscapeHome::left,
                                                                LandscapeHome::buffer};

FrameRate frameRate();
void setFrameRate(FrameRate value);
int captureFPS();
KeyboardMode keyboardMode();
void setKeyboardMode(KeyboardMode value);
LandscapeHome landscapeHome();
void setLandscapeHome(LandscapeHome value);
bool showTouches();
void setShowTouches(bool value);
bool didShowFirstHints();
void setDidShowFirstHints(bool value);
bool setupChecklistSeen();
void setSetupChecklistSeen(bool value);
bool permissionsGateCompleted();
void setPermissionsGateCompleted(bool value);

// Copies the resolved capture frame rate, keyboard layout and landscape choice into the process
// environment.
void applyToEnvironment();

}  // namespace TessaraySettings
}  // namespace tessaray
