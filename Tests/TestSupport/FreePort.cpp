#include "TestSupport/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace tessaray::testing {

namespace {

// Binds a loopback port (0: any) and answers it, or none when it is taken; the descriptor stays
// open in `fd` so that the port stays ours meanwhile.
int bindLoopback(int port, int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof(address);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (bound) return ntohs(address.sin_port);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (port == 0) throw std::system_error(error, std::generic_category(), "find a free port");
    return 0;
}

}  // namespace

int freeLoopbackPort() {
    int fd = -1;
    const int port = bindLoopback(0, fd);
    ::close(fd);
    return port;
}

int freeLoopbackPortPair() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int first = -1;
        int second = -1;
        const int port = bindLoopback(0, first);
        const bool pair = port < 65535 && bindLoopback(port + 1, second) != 0;
        ::close(first);
        if (second >= 0) ::close(second);
        if (pair) return port;
    }
    throw std::runtime_error("no two free loopback ports in a row");
}

}  // namespace tessaray::testing
