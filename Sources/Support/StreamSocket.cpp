#include "StreamSocket.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tessaray {

bool judgeByWhatThePeerTakes(int fd, Nanoseconds idle, std::size_t maxUnsent) {
    // The user time-out covers both unacknowledged bytes and bytes held back by a closed window,
    // which is what a peer that stops reading leaves.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
    const unsigned int timeout = static_cast<unsigned int>(std::clamp<long long>(ms, 1, UINT_MAX));
    if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout) != 0) return false;
    const unsigned int unsent = static_cast<unsigned int>(std::min<std::size_t>(maxUnsent, UINT_MAX));
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent) == 0;
}

std::optional<std::size_t> unacknowledgedBytes(int fd) {
    int bytes = 0;
    if (::ioctl(fd, SIOCOUTQ, &bytes) != 0 || bytes < 0) return std::nullopt;
    return static_cast<std::size_t>(bytes);
}

}  // namespace tessaray
