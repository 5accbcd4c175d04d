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

    static std::string path(const std::optional<std::string>& xdgRuntimeDir, uid_t user);
    // From the process environment and the effective user.
    static std::string path();
    // A file of that name in path().
    static std::string file(std::string_view name);
};

}  // namespace tessaray
