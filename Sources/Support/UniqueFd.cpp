#include "UniqueFd.h"

#include <unistd.h>

namespace tessaray {

void UniqueFd::reset(int fd) {
    const int previous = std::exchange(fd_, fd);
    // close() is never retried: on Linux the descriptor is gone even when it reports EINTR.
    if (previous >= 0 && previous != fd) ::close(previous);
}

}  // namespace tessaray
