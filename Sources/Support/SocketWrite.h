#pragma once

#include <cstddef>

namespace tessaray {

// Writes all `size` bytes to the stream socket `fd` with MSG_NOSIGNAL, so a closed peer gives
// EPIPE instead of the broken-pipe signal. Interrupted and partial sends continue; any other
// error, or a send timeout (SO_SNDTIMEO), gives false with errno set.
bool writeAll(int fd, const void* data, std::size_t size);

}  // namespace tessaray
