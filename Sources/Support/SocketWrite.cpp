/*
 * Loops over send() until the kernel has taken the whole buffer or an error ends it.
 */
#include "SocketWrite.h"

#include <cerrno>
#include <sys/socket.h>

namespace tessaray {

bool writeAll(int fd, const void* data, std::size_t size) {
    auto* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t sent = ::send(fd, next, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            // Earlier rounds may already have sent part of the data.
            return false;
        }
        if (sent == 0) {
            errno = EPIPE;
            return false;
        }
        next += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace tessaray
