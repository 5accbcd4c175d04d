#pragma once

// Everything the engine takes from its environment, read once at start (the framebuffer paths
// of the session file are read again at each write). Numbers are decimal; a smaller value is
// raised to its lower bound after parsing. A value that is not a number where one is expected
// is a ConfigurationError, which ends the engine at start.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hid_socket.h"

namespace tessaray_engine {

// The value of an environment variable, or none when it is not set. Tests pass a table.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvironmentLookup processEnvironment();

class ConfigurationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view defaultVideoSocketPath = "/tmp/tessaray_video.sock";
inline constexpr std::string_view defaultVideoShmPath = "/tmp/tessaray_video.shm";
inline constexpr std::string_view defaultSessionFilePath = "/tmp/tessaray_rsd.json";
inline constexpr std::string_view defaultFramebufferPath = "/tmp/tessaray_zero.fb";
inline constexpr std::string_view defaultFramebufferMetaPath = "/tmp/tessaray_zero_shm.json";

struct EngineConfig {
  std::string hidSocketPath{defaultHidSocketPath};  // TESSARAY_HID_SOCK
  HidLimits hid;  // TESSARAY_HID_PENDING (≥ 8), _TOUCH (≥ 2), _DRAIN_S (≥ 0.05), _JOB_S (≥ 0.05)
  std::string videoSocketPath{defaultVideoSocketPath};  // TESSARAY_VIDEO_SOCK
  std::string videoShmPath{defaultVideoShmPath};        // TESSARAY_VIDEO_SHM
  long long rakoCredits = 2;                            // TESSARAY_RAKO_CREDITS (≥ 1)
  long long rakoSlots = 4;                              // TESSARAY_RAKO_SLOTS (≥ credits + 1)
  // TESSARAY_NATIVE: "1", "true", "yes" or "on" after trimming (the entry always sets "1").
  bool videoPublishing = false;
  bool directHandOff = true;                            // TESSARAY_VT_DIRECT
  bool rtcpFeedbackPatch = true;                        // TESSARAY_RCTL
  // Where the session file goes: TESSARAY_RSD_PATH, so that tests running side by side each
  // have their own; the system's fixed path otherwise.
  std::string sessionFilePath{defaultSessionFilePath};

  static EngineConfig fromEnvironment(const EnvironmentLookup& lookup);
};

// "fb_path" and "fb_meta" of the session file: TESSARAY_FB_PATH and TESSARAY_SHM_META.
struct FramebufferPaths {
  std::string path;
  std::string metaPath;

  static FramebufferPaths fromEnvironment(const EnvironmentLookup& lookup);
};

}  // namespace tessaray_engine
