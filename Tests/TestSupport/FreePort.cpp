#include "TestSupport/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaray::testing {

namespace {

// Tests run side by side, each starting programs on ports it chose: a port that was merely free a
// moment ago can be chosen by two tests at once, or handed by the kernel to any socket bound to
// port 0. So ports are chosen below the kernel's ephemeral range, which it never hands out, and
// each is claimed for the life of the test process by an abstract Unix socket named after it,
// which no other test process can bind while this one lives and which goes with the process.
std::mutex claimsLock;
std::vector<int> claims;  // under claimsLock; kept open until the process ends

int ephemeralLow() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low && low > 2048 ? low : 32768;
}

// The claim of `port` (a descriptor to keep open), or -1 when another test process holds it.
int claim(int port) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "tessaray-test-port-" + std::to_string(port);
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether a TCP listener could bind `port` on loopback now.
bool bindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// The first of `count` consecutive ports, claimed and bindable.
int claimRun(int count) {
    const int high = ephemeralLow();
    const int low = high > 16384 + 1024 ? high - 16384 : 1024;
    const int span = high - low - count;
    std::uniform_int_distribution<int> pick(0, span - 1);
    std::random_device seed;
    std::mt19937 random(seed());
    int start = pick(random);
    for (int attempt = 0; attempt < span; ++attempt, start = (start + 1) % span) {
        const int port = low + start;
        // A run that is not wholly ours gives back what it claimed.
        std::vector<int> held;
        bool ours = true;
        for (int i = 0; i < count && ours; ++i) {
            const int fd = claim(port + i);
            if (fd >= 0) held.push_back(fd);
            ours = fd >= 0 && bindable(port + i);
        }
        if (ours) {
            std::lock_guard lock(claimsLock);
            claims.insert(claims.end(), held.begin(), held.end());
            return port;
        }
        for (const int fd : held) ::close(fd);
    }
    throw std::runtime_error("no free loopback ports below the ephemeral range");
}

}  // namespace

int freeLoopbackPort() { return claimRun(1); }

int freeLoopbackPortPair() { return claimRun(2); }

}  // namespace tessaray::testing
