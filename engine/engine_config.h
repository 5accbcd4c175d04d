#pragma once

// Everything the engine takes from its environment, read once at start (the framebuffer paths
// of the session file are read again at each write). Numbers are decimal; a smaller value is
// raised to its lower bound after parsing. A value that is not a number where one is expected
// is a ConfigurationError, which ends the engine at start.

#include <sys/types.h>
#include <unistd.h>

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

// The names of the files that go into the private folder (runtime_folder.h) by default.
inline constexpr std::string_view hidSocketName = "tessaray_hid.sock";
inline constexpr std::string_view videoSocketName = "tessaray_video.sock";
inline constexpr std::string_view videoShmName = "tessaray_video.shm";
inline constexpr std::string_view sessionFileName = "tessaray_rsd.json";
inline constexpr std::string_view defaultFramebufferPath = "/tmp/tessaray_zero.fb";
inline constexpr std::string_view defaultFramebufferMetaPath = "/tmp/tessaray_zero_shm.json";

// Paths not named by their variable lie in the private folder of the user.
struct EngineConfig {
  std::string hidSocketPath;  // TESSARAY_HID_SOCK
  HidLimits hid;  // TESSARAY_HID_PENDING (≥ 8), _TOUCH (≥ 2), _DRAIN_S (≥ 0.05), _JOB_S (≥ 0.05)
  std::string videoSocketPath;  // TESSARAY_VIDEO_SOCK
  std::string videoShmPath;     // TESSARAY_VIDEO_SHM
  long long rakoCredits = 2;                            // TESSARAY_RAKO_CREDITS (≥ 1)
  long long rakoSlots = 4;                              // TESSARAY_RAKO_SLOTS (≥ credits + 1)
  // TESSARAY_NATIVE: "1", "true", "yes" or "on" after trimming (the entry always sets "1").
  bool videoPublishing = false;
  bool directHandOff = true;                            // TESSARAY_VT_DIRECT
  bool rtcpFeedbackPatch = true;                        // TESSARAY_RCTL
  // TESSARAY_LAST_TOUCH: "X,Y", two decimal integers in 0..65535, the last touch point the
  // application sent to an engine before this one, where the touch restore at start lifts a finger
  // that engine may have left down. A value that is not such a pair is ignored with a warning:
  // the restore then lifts at the middle of the screen, as without it.
  std::optional<TouchPosition> lastTouch;
  // Where the session file goes: TESSARAY_RSD_PATH, so that tests running side by side each
  // have their own.
  std::string sessionFilePath;
  // The private folder (from XDG_RUNTIME_DIR and user) when at least one path above lies in it,
  // by default or as named, so that the entry makes or checks it before anything is written there.
  std::optional<std::string> privateFolder;

  static EngineConfig fromEnvironment(const EnvironmentLookup& lookup, uid_t user = ::geteuid());
};

// "fb_path" and "fb_meta" of the session file: TESSARAY_FB_PATH and TESSARAY_SHM_META.
struct FramebufferPaths {
  std::string path;
  std::string metaPath;

  static FramebufferPaths fromEnvironment(const EnvironmentLookup& lookup);
};

}  // namespace tessaray_engine
