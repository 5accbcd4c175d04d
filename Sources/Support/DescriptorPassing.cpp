/*
 * Passes one open descriptor along with ordinary bytes over a Unix socket. The sender wraps it in
 * a single SCM_RIGHTS control message; the receiver walks the control messages that came with the
 * bytes, keeps the first descriptor and closes the others.
 */
#include "DescriptorPassing.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaray {

namespace {
// Room for exactly one descriptor, aligned for the header the kernel writes into it.
union OneDescriptorControl {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(int))];
};
}  // namespace

bool sendWithDescriptor(int socket, const void* data, std::size_t size, int descriptor) {
    if (size == 0 || descriptor < 0) {
        errno = EINVAL;
        return false;
    }
    iovec part{const_cast<void*>(data), size};
    OneDescriptorControl control;
    std::memset(&control, 0, sizeof(control));
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof(control.bytes);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    // Copied bytewise, as CMSG_DATA() need not be aligned for an int.
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return false;
        if (static_cast<std::size_t>(sent) != size) {
            // The first part, and the descriptor with it, has already gone out, so the caller
            // cannot simply send again.
            errno = EMSGSIZE;
            return false;
        }
        return true;
    }
}

std::optional<ReceivedBytes> receiveWithDescriptor(int socket, void* buffer, std::size_t capacity) {
    iovec part{buffer, capacity};
    OneDescriptorControl control;
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t got;
    do {
        // recvmsg() overwrites these fields, so each attempt sets them again.
        message.msg_control = control.bytes;
        message.msg_controllen = sizeof(control.bytes);
        got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;

    ReceivedBytes received;
    received.size = static_cast<std::size_t>(got);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // `cmsg_len` counts the header too. On 64-bit Linux one descriptor gives (20 - 16) / 4 =
        // 1, but CMSG_SPACE rounds the buffer up to 24 bytes, where a second one fits; hence the
        // loop.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (!received.descriptor)
                received.descriptor.reset(fd);
            else
                ::close(fd);
        }
    }
    return received;
}

}  // namespace tessaray
