#pragma once

#include "UniqueFd.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <sys/un.h>

namespace tessaray {

// Unix-domain stream sockets by path. Paths are limited to 103 UTF-8 bytes on every platform we
// address (macOS has a 104-byte sun_path), so a path that works here works there too.
inline constexpr std::size_t maxUnixSocketPathBytes = 103;

// A zeroed address holding `path`, or none when the path is empty, holds a NUL byte or is longer
// than maxUnixSocketPathBytes. Use the full sizeof(sockaddr_un) as its length.
std::optional<sockaddr_un> unixSocketAddress(std::string_view path);

// A new, unconnected stream socket (close-on-exec); invalid with errno set on failure.
UniqueFd makeUnixStreamSocket();

// Connects `socket` to `path`. False (errno set; ENAMETOOLONG for a path the address cannot hold)
// when the path is unusable, missing, or nobody listens. Interrupted connects are retried; a
// send time-out (SO_SNDTIMEO) on `socket` also bounds the wait for a full listen backlog.
bool connectUnixSocket(int socket, std::string_view path);

// A stream socket connected to `path`, or an invalid descriptor as connectUnixSocket() fails.
UniqueFd connectUnixSocket(std::string_view path);

// A stream socket bound to `path` and listening; invalid with errno set on failure. An existing
// file at `path` is not removed: binding over it fails with EADDRINUSE.
UniqueFd listenUnixSocket(std::string_view path, int backlog = 16);

}  // namespace tessaray
