#pragma once

#include "Support/Clock.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tessaray {

// Frees the engine's control port before an engine is started on it. Only a stale engine is
// ended: a process of the current user whose executable is TessarayEngine and that listens on
// that TCP port, and never this process. Other programs on the port are left alone (the engine
// then moves to another port of its own).
class EnginePortReclaimer {
public:
    EnginePortReclaimer() = delete;

    static constexpr std::string_view engineExecutableName = "TessarayEngine";
    static constexpr Nanoseconds grace = std::chrono::seconds(2);

    // Sends each such process the termination signal, kills those still there after `grace`, and
    // returns once they are gone (or `grace` after the kill).
    static void reclaim(std::uint16_t port);

    // The inodes of the sockets in state LISTEN on `port` in the text of /proc/net/tcp or
    // /proc/net/tcp6. Lines that do not parse are skipped.
    static std::vector<std::uint64_t> listeningInodes(std::string_view table, std::uint16_t port);
};

}  // namespace tessaray
