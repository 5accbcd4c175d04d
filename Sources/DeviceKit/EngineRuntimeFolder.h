#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tessaray {

// The per-user folder in which the engine puts its sockets, ring and session file unless the
// environment names other paths: "$XDG_RUNTIME_DIR/tessaray" when XDG_RUNTIME_DIR names an
// absolute path, else "/tmp/tessaray-<uid>". The engine follows the same rule
// (engine/runtime_folder.h), makes the folder with mode 0700 and refuses one that is a link, not
// its user's own, or open to others.
class EngineRuntimeFolder {
public:
    EngineRuntimeFolder() = delete;

    // The engine's files in the folder, and the variables that name other paths for them.
    static constexpr std::string_view hidSocketName = "tessaray_hid.sock";
    static constexpr std::string_view videoSocketName = "tessaray_video.sock";
    static constexpr std::string_view videoShmName = "tessaray_video.shm";
    static constexpr std::string_view sessionFileName = "tessaray_rsd.json";
    static constexpr std::string_view hidSocketVariable = "TESSARAY_HID_SOCK";
    static constexpr std::string_view videoSocketVariable = "TESSARAY_VIDEO_SOCK";
    static constexpr std::string_view videoShmVariable = "TESSARAY_VIDEO_SHM";

    static std::string path(const std::optional<std::string>& xdgRuntimeDir, uid_t user);
    // From the process environment and the effective user.
    static std::string path();
    // A file of that name in path().
    static std::string file(std::string_view name);
    // Makes the folder (mode 0700; its parent must exist) or accepts the one there by the
    // engine's rule: a folder, not a link, the user's own, closed to others. What is wrong, or none.
    static std::optional<std::string> makePrivate(const std::string& folder, uid_t user);
};

}  // namespace tessaray
