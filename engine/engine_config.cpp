#include "engine_config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "engine_log.h"
#include "runtime_folder.h"
#include "text_format.h"

namespace tessaray_engine {
namespace {

// Seconds beyond this would overflow the clocks' durations; no bound of the engine needs more
// than days.
constexpr double longestSeconds = 1e6;


[[noreturn]] void notANumber(std::string_view name, std::string_view value, std::string_view kind) {
  throw ConfigurationError(std::string(name) + "=" + std::string(value) + " is not " + std::string(kind));
}

// Decimal digits with an optional sign and surrounding blanks, as an int.
long long integerVariable(const EnvironmentLookup& lookup, std::string_view name, long long fallback) {
  const std::optional<std::string> value = lookup(name);
  if (!value) return fallback;
  std::string_view text = trimmed(*value);
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  int parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error == std::errc::result_out_of_range) notANumber(name, *value, "an integer in range");
  if (error != std::errc() || end != text.data() + text.size()) notANumber(name, *value, "an integer");
  return parsed;
}

double secondsVariable(const EnvironmentLookup& lookup, std::string_view name, double fallback) {
  const std::optional<std::string> value = lookup(name);
  if (!value) return fallback;
  std::string_view text = trimmed(*value);
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  double parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // from_chars also reads "inf" and "nan", which are not decimal numbers.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(parsed)) {
    notANumber(name, *value, "a decimal number");
  }
  return std::min(parsed, longestSeconds);
}

// On unless the trimmed value is exactly one of the words that switch it off.
bool switchVariable(const EnvironmentLookup& lookup, std::string_view name) {
  const std::optional<std::string> value = lookup(name);
  if (!value) return true;
  const std::string_view text = trimmed(*value);
  return text != "0" && text != "false" && text != "no";
}

// "X,Y" with both in 0..65535, blanks allowed around each; anything else is none.
std::optional<TouchPosition> touchPosition(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::uint16_t axes[2] = {};
  const std::string_view parts[2] = {trimmed(text.substr(0, comma)), trimmed(text.substr(comma + 1))};
  for (int i = 0; i < 2; ++i) {
    const std::string_view part = parts[i];
    // Digits only: from_chars would take a minus sign.
    if (part.empty() || part.size() > 5 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    unsigned value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 65535) return std::nullopt;
    axes[i] = static_cast<std::uint16_t>(value);
  }
  return TouchPosition{axes[0], axes[1]};
}

std::string textVariable(const EnvironmentLookup& lookup, std::string_view name, std::string_view fallback) {
  std::optional<std::string> value = lookup(name);
  return value ? std::move(*value) : std::string(fallback);
}

}  // namespace

EnvironmentLookup processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

EngineConfig EngineConfig::fromEnvironment(const EnvironmentLookup& lookup, uid_t user) {
  EngineConfig config;
  const std::string folder = runtimeFolderPath(lookup("XDG_RUNTIME_DIR"), user);
  // A path from its variable, or the file of that name in the private folder. A path named in
  // the private folder (as an application that is not the first names its own) needs the folder
  // as much as a default does.
  const auto path = [&](std::string_view name, std::string_view fileName) {
    if (std::optional<std::string> value = lookup(name)) {
      if (folderOf(*value) == folder) config.privateFolder = folder;
      return std::move(*value);
    }
    config.privateFolder = folder;
    return folder + "/" + std::string(fileName);
  };
  config.hidSocketPath = path("TESSARAY_HID_SOCK", hidSocketName);
  config.hid.pending = static_cast<std::size_t>(std::max(8LL, integerVariable(lookup, "TESSARAY_HID_PENDING", 64)));
  config.hid.touch = static_cast<std::size_t>(std::max(2LL, integerVariable(lookup, "TESSARAY_HID_TOUCH", 8)));
  config.hid.drainSeconds = std::max(0.05, secondsVariable(lookup, "TESSARAY_HID_DRAIN_S", 2.0));
  config.hid.jobSeconds = std::max(0.05, secondsVariable(lookup, "TESSARAY_HID_JOB_S", 5.0));
  config.videoSocketPath = path("TESSARAY_VIDEO_SOCK", videoSocketName);
  config.videoShmPath = path("TESSARAY_VIDEO_SHM", videoShmName);
  config.rakoCredits = std::max(1LL, integerVariable(lookup, "TESSARAY_RAKO_CREDITS", 2));
  config.rakoSlots = std::max(config.rakoCredits + 1, integerVariable(lookup, "TESSARAY_RAKO_SLOTS", 4));
  const std::optional<std::string> native = lookup("TESSARAY_NATIVE");
  const std::string_view nativeText = native ? trimmed(*native) : std::string_view();
  config.videoPublishing = nativeText == "1" || nativeText == "true" || nativeText == "yes" || nativeText == "on";
  config.directHandOff = switchVariable(lookup, "TESSARAY_VT_DIRECT");
  config.rtcpFeedbackPatch = switchVariable(lookup, "TESSARAY_RCTL");
  config.sessionFilePath = path("TESSARAY_RSD_PATH", sessionFileName);
  if (const std::optional<std::string> value = lookup("TESSARAY_LAST_TOUCH")) {
    config.lastTouch = touchPosition(*value);
    if (!config.lastTouch) {
      // Shortened: the value comes from outside and goes into one log line.
      engine_log::warning("TESSARAY_LAST_TOUCH=" + std::string(std::string_view(*value).substr(0, 32)) +
                          " is not X,Y in 0..65535 — ignored; a finger left down is lifted at the middle");
    }
  }
  return config;
}

FramebufferPaths FramebufferPaths::fromEnvironment(const EnvironmentLookup& lookup) {
  return {textVariable(lookup, "TESSARAY_FB_PATH", defaultFramebufferPath),
          textVariable(lookup, "TESSARAY_SHM_META", defaultFramebufferMetaPath)};
}

}  // namespace tessaray_engine
