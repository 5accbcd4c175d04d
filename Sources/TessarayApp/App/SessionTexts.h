#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace tessaray {

// The texts of the session boot and recovery, in one place. "…" is U+2026, "’" U+2019, "—"
// U+2014 and the hyphen of "Wi‑Fi" U+2011.
namespace SessionTexts {

inline constexpr std::string_view usbTunnel = "USB tunnel";
inline constexpr std::string_view wifiTunnel = "Wi‑Fi tunnel";
inline constexpr std::string_view usbControls = "USB · HID";
inline constexpr std::string_view wifiControls = "Wi‑Fi · HID";
inline constexpr std::string_view linking = "linking…";
inline constexpr std::string_view openingStep = "Opening tunnel…";
inline constexpr std::string_view retryMessage = "Reopening connection…";
inline constexpr std::string_view bootFailureTitle = "Couldn’t connect";
inline constexpr std::string_view engineFailureTitle = "Control engine stopped";
inline constexpr std::string_view engineRestartMessage = "Control engine restarted…";
inline constexpr std::string_view engineGaveUp =
    "Couldn’t recover automatically. Unlock the phone, quit other mirrors, then Try again.";
inline constexpr std::string_view wakeMessage = "Computer woke — restoring…";
inline constexpr std::string_view sleepStatus = "Computer sleeping…";
inline constexpr std::string_view engineMissing =
    "The control engine is missing. Reinstall the app, or run ./tools/build_engine.sh when developing.";
inline constexpr std::string_view engineStopped =
    "The control engine stopped. Unlock the iPhone, quit other programs that use it, and try again.";
inline constexpr std::string_view phoneTimeout =
    "The phone didn’t answer in time. Unlock it, keep USB plugged in, and enable Developer Mode.";
inline constexpr std::string_view connectingTooltip = "Connexion en cours…";
// The phone sent no frame and no answer for the stall bound; "·" is U+00B7.
inline constexpr std::string_view stalledCondition = "stalled · recovering";
inline constexpr std::string_view stalledLine = "Tessaray: no frame and no answer from the phone — stalled, recovering";
inline constexpr std::string_view goneLine = "Tessaray: the phone's connection ended — stalled, recovering";
inline constexpr std::string_view unstalledLine = "Tessaray: the phone answers again";
inline constexpr std::string_view engineSilentLine = "Tessaray: the engine does not answer — stalled, recovering";

// "Exit code <status>. Unlock the iPhone and try again."
std::string engineDiedWithoutDevice(std::int32_t status);
// "Tessaray: engine exited (<status>) — recovering"
std::string engineExitedLine(std::int32_t status);
// The window's status line when a click or key of the window was dropped, not sent late.
inline constexpr std::string_view windowInputDropped = "Not sent: the engine is not answering";
inline constexpr std::string_view engineHungLine = "Tessaray: engine not answering for 5 s — restarting";
inline constexpr std::string_view willSleepLine = "Tessaray: the computer will sleep";
inline constexpr std::string_view didWakeLine = "Tessaray: the computer woke — recovering capture";
inline constexpr std::string_view bootFailedPrefix = "boot failed: ";

// The user's text for a boot error's description: the engine's missing or stopped text, the
// phone's time-out, or the description itself.
std::string friendlyError(std::string_view description);
// The description of an error: what() of a standard exception, else "unknown error".
std::string describe(const std::exception_ptr& error);

}  // namespace SessionTexts
}  // namespace tessaray
