#pragma once

#include "Clock.h"

#include <cstddef>
#include <optional>

namespace tessaray {

// Judges a TCP stream socket by what its peer takes rather than by what the kernel accepts: at
// most `maxUnsent` bytes wait unsent in the socket (a write completes only as the peer makes room),
// and once bytes have waited for `idle` with none taken the kernel ends the connection (reads and
// writes then fail with ETIMEDOUT). False with errno set when the socket refused either option.
bool judgeByWhatThePeerTakes(int fd, Nanoseconds idle, std::size_t maxUnsent);

// The bytes written into a TCP socket that its peer has not yet acknowledged, unsent ones
// included (SIOCOUTQ); none when the socket cannot tell.
std::optional<std::size_t> unacknowledgedBytes(int fd);

}  // namespace tessaray
