#pragma once

#include "Support/Clock.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tessaray {

// Frees the engine's control port before an engine is started on it. Only a stale engine is
// ended: a process of the current user whose executable is TessarayEngine and that listens on
// that TCP port, never this process, and never the engine of another application that still
// runs (its device lock names the application, which is still its parent). Other programs on the
// port are left alone (the engine then moves to another port of its own).
class EnginePortReclaimer {
public:
    EnginePortReclaimer() = delete;

    static constexpr std::string_view engineExecutableName = "TessarayEngine";
    static constexpr Nanoseconds grace = std::chrono::seconds(2);

    // Sends each such process the termination signal, kills those still there after `grace`, and
    // returns once they are gone (or `grace` after the kill). True when the engine of another
    // running application listens on the port and was left there.
    static bool reclaim(std::uint16_t port);

    // What the engine writes into its device lock: its pid, then its application's, a line each.
    struct LockRecord {
        pid_t engine = 0;
        pid_t application = 0;
    };
    static std::optional<LockRecord> lockRecord(std::string_view contents);

    // The running application that owns the engine process: the one its device lock names, while
    // that one is still the engine's parent. None for an orphan or an engine without a lock.
    static std::optional<pid_t> owningApplication(pid_t engine);

    // The inodes of the sockets in state LISTEN on `port` in the text of /proc/net/tcp or
    // /proc/net/tcp6. Lines that do not parse are skipped.
    static std::vector<std::uint64_t> listeningInodes(std::string_view table, std::uint16_t port);
};

}  // namespace tessaray
