#pragma once

#include <optional>
#include <sys/types.h>

namespace tessaray {

// Who is at the other end of a connected Unix socket, as the kernel recorded it at connect time.
struct PeerCredentials {
    pid_t pid;
    uid_t uid;
    gid_t gid;
};

// None (errno set; ENOTCONN when unconnected) unless `socket` is a connected Unix socket.
std::optional<PeerCredentials> peerCredentials(int socket);

}  // namespace tessaray
