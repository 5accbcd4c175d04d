#include "PeerCredentials.h"

#include <cerrno>
#include <sys/socket.h>

namespace tessaray {

std::optional<PeerCredentials> peerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials))
        return std::nullopt;
    // Linux answers an unconnected socket with pid 0 and the overflow ids instead of an error.
    if (credentials.pid == 0) {
        errno = ENOTCONN;
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

}  // namespace tessaray
