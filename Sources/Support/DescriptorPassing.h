#pragma once

#include "UniqueFd.h"

#include <cstddef>
#include <optional>

namespace tessaray {

// Sends `size` bytes (at least one: a descriptor needs data to ride on) on the Unix stream socket
// `socket`, with `descriptor` attached as SCM_RIGHTS, in one message with MSG_NOSIGNAL. The
// control buffer is sized with CMSG_SPACE. Interrupted sends are retried; false (errno set) on any
// other error or when not every byte went out in that message.
bool sendWithDescriptor(int socket, const void* data, std::size_t size, int descriptor);

struct ReceivedBytes {
    std::size_t size = 0;
    // The first descriptor that came with the bytes (close-on-exec), or none.
    UniqueFd descriptor;
};

// Reads up to `capacity` bytes from `socket`, with room for one passed descriptor (CMSG_SPACE of
// one int). None at end of input or on an error other than an interruption (which is retried).
// Descriptors beyond the first are closed, never leaked.
std::optional<ReceivedBytes> receiveWithDescriptor(int socket, void* buffer, std::size_t capacity);

}  // namespace tessaray
