/*
 * Checks a path, packs it into a Unix-domain address, and connects or listens with it. Both
 * directions go through unixSocketAddress() before they touch the socket, so an unusable path
 * never reaches the kernel.
 */
#include "UnixSocket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace tessaray {

std::optional<sockaddr_un> unixSocketAddress(std::string_view path) {
    // A NUL inside the path would end it early for the kernel and name a different file. A path of
    // 103 bytes passes and one of 104 is refused.
    if (path.empty() || path.size() > maxUnixSocketPathBytes || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // Copies no terminator: the zeroed bytes behind the path end it, and the length limit leaves
    // room for at least one.
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

UniqueFd makeUnixStreamSocket() { return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

bool connectUnixSocket(int socket, std::string_view path) {
    const auto address = unixSocketAddress(path);
    if (!address) {
        // The empty optional does not say which check failed, so an empty path reports this code
        // too.
        errno = ENAMETOOLONG;
        return false;
    }
    // A Unix-domain connect that was interrupted leaves the socket unconnected, so it is simply
    // tried again (unlike TCP, where the attempt carries on in the background).
    for (;;) {
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) return true;
        if (errno != EINTR) return false;
    }
}

UniqueFd connectUnixSocket(std::string_view path) {
    UniqueFd socket = makeUnixStreamSocket();
    if (!socket || !connectUnixSocket(socket.get(), path)) return UniqueFd();
    return socket;
}

UniqueFd listenUnixSocket(std::string_view path, int backlog) {
    const auto address = unixSocketAddress(path);
    if (!address) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    UniqueFd socket = makeUnixStreamSocket();
    if (!socket) return socket;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) return UniqueFd();
    if (::listen(socket.get(), backlog) != 0) return UniqueFd();
    return socket;
}

}  // namespace tessaray
