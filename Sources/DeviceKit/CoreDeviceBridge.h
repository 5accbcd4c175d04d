#pragma once

#include "RsdSession.h"
#include "Support/Clock.h"
#include "Support/Task.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tessaray {

// Reads the engine's session file. Every failure is an absent result, never an error.
//
// The file sits at a predictable path in /tmp, so it is trusted only when it is a regular file
// (not a symbolic link) owned by the current user and not writable by group or others; a socket it
// names that already exists must be a socket of the current user. A file that breaks either rule
// counts as no file.
class CoreDeviceBridge {
public:
    CoreDeviceBridge() = delete;

    static constexpr std::size_t maxFileBytes = 64 * 1024;
    static constexpr Nanoseconds retryInterval = std::chrono::milliseconds(200);

    // The session in the file at `path`; none when it is missing, unreadable, untrusted, not a
    // JSON object, or has no text "host". Socket paths that are not text take the defaults.
    static std::optional<RsdSession> loadSession(const std::string& path);

    // Tries loadSession every 200 ms (on the running task's executor clock) until it gives a
    // session or `timeout` has passed; a timeout of 0 gives none without a try. Cancellation is
    // not an error here: a cancelled wait makes one last try and answers its result.
    static Task<std::optional<RsdSession>> waitForSession(std::string path, Nanoseconds timeout);
};

}  // namespace tessaray
