#include "TestSupport/FreePort.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <vector>

namespace tessaray::testing {
namespace {

// The ports a run of claims handed out, each pair's second port too.
std::vector<int> claimMany(int count) {
    std::vector<int> ports;
    for (int i = 0; i < count; ++i) {
        if (i % 2 == 0) {
            ports.push_back(freeLoopbackPort());
        } else {
            const int first = freeLoopbackPortPair();
            ports.push_back(first);
            ports.push_back(first + 1);
        }
    }
    return ports;
}

// Two test processes side by side, as ctest runs them, never hold the same port, and no port lies
// in the kernel's ephemeral range, from which any socket bound to port 0 may take one.
TEST(FreePortTest, TestProcessesSideBySideNeverShareAPort) {
    int toParent[2];
    int release[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(toParent[0]);
        ::close(release[1]);
        const auto ports = claimMany(300);
        const auto bytes = static_cast<ssize_t>(ports.size() * sizeof(int));
        const bool written = ::write(toParent[1], ports.data(), static_cast<std::size_t>(bytes)) == bytes;
        ::close(toParent[1]);
        // Its claims stay while it lives: until the parent has made its own.
        char ignored;
        (void)!::read(release[0], &ignored, 1);
        ::_exit(written ? 0 : 1);
    }
    ::close(toParent[1]);
    ::close(release[0]);
    std::vector<int> theirs;
    int port = 0;
    while (::read(toParent[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port)) theirs.push_back(port);
    ::close(toParent[0]);
    const auto ours = claimMany(300);
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_EQ(theirs.size(), 450u);
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int ephemeralLow = 32768;
    range >> ephemeralLow;
    std::set<int> held(theirs.begin(), theirs.end());
    EXPECT_EQ(held.size(), theirs.size());
    for (const int mine : ours) {
        EXPECT_TRUE(held.insert(mine).second) << mine << " was handed to both processes";
        EXPECT_LT(mine, ephemeralLow);
        EXPECT_GE(mine, 1024);
    }
}

}  // namespace
}  // namespace tessaray::testing
