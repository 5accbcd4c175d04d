/*
 * Exercises the Unix-domain stream socket helpers against the real kernel: building an address,
 * connecting, writing a whole buffer, asking who the peer is, and handing an open descriptor to
 * the other end. The connect tests work with paths in a temporary folder, while the write,
 * credential and descriptor tests use a connected socketpair. Where a test checks errno, it reads
 * it right after the failing call, so a helper's own clean-up must leave the value intact.
 */
#include "Support/DescriptorPassing.h"
#include "Support/PeerCredentials.h"
#include "Support/SocketWrite.h"
#include "Support/UnixSocket.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/UnixSocketTestServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaray {
namespace {

// "/" followed by `unit` repeated `units` times.
std::string pathOf(std::size_t units, const std::string& unit) {
    // The slash counts too, so the size is 1 + units * unit.size(): 51 two-byte units give 103
    // bytes.
    std::string path(1, '/');
    for (std::size_t i = 0; i < units; ++i) path.append(unit);
    return path;
}

TEST(UnixSocketAddressTest, PathRules) {
    struct Case {
        std::string path;
        bool usable;
    };
    // The limit counts bytes, not characters. The explicit length 8 keeps the NUL inside the sixth
    // string; without it the literal would end at "/tmp/a", which is a usable path.
    const Case cases[] = {
        {"/tmp/s.sock", true},
        {pathOf(102, "a"), true},   // 103 bytes
        {pathOf(103, "a"), false},  // 104 bytes: would not fit a 104-byte sun_path with its NUL
        {pathOf(200, "a"), false},
        {"", false},
        {std::string("/tmp/a\0b", 8), false},
        {pathOf(51, "\xC3\xA9"), true},  // 103 bytes of UTF-8 in 52 characters
        {pathOf(52, "\xC3\xA9"), false},
    };
    for (const auto& c : cases) {
        const auto address = unixSocketAddress(c.path);
        ASSERT_EQ(address.has_value(), c.usable) << c.path.size() << " bytes";
        if (!address) continue;
        EXPECT_EQ(address->sun_family, AF_UNIX);
        EXPECT_EQ(std::memcmp(address->sun_path, c.path.data(), c.path.size()), 0);
        // The bytes after the path must be zero up to the end of the array, which also proves the
        // terminating NUL.
        for (std::size_t i = c.path.size(); i < sizeof(address->sun_path); ++i) ASSERT_EQ(address->sun_path[i], 0);
    }
}

TEST(UnixSocketTest, ConnectFailsWithoutAListener) {
    testing::TempDir dir;
    EXPECT_FALSE(connectUnixSocket(dir.file("missing.sock")));
    EXPECT_EQ(errno, ENOENT);
    // A socket file whose listener is gone refuses.
    auto stale = listenUnixSocket(dir.file("stale.sock"));
    ASSERT_TRUE(stale);
    // Closing the listener does not remove its socket file, so the next connect finds the path and
    // gets ECONNREFUSED instead of ENOENT.
    stale.reset();
    EXPECT_FALSE(connectUnixSocket(dir.file("stale.sock")));
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(UnixSocketTest, TooLongPathNeverConnectsEvenWhenTheFileExists) {
    testing::TempDir dir;
    // Build a 104-byte path inside the temp folder; the file exists, yet no connect is tried.
    std::string path = dir.file("");
    // The folder path must be shorter than 104 bytes, because the subtraction is unsigned and
    // would wrap.
    path += std::string(104 - path.size(), 'x');
    ASSERT_EQ(path.size(), 104u);
    ASSERT_EQ(::close(::creat(path.c_str(), 0600)), 0);
    EXPECT_FALSE(connectUnixSocket(path));
    // Linux has room for 108 bytes in sun_path, so this error comes from the helper's own 103-byte
    // limit.
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(UnixSocketTest, WriteAllReachesTheServer) {
    testing::TempDir dir;
    testing::UnixSocketTestServer server(dir.file("s.sock"));
    auto client = connectUnixSocket(server.path());
    ASSERT_TRUE(client);
    const std::string big(300'000, 'z');  // larger than the socket buffer: several sends
    ASSERT_TRUE(writeAll(client.get(), big.data(), big.size()));
    // A finished write means the kernel took the bytes, not that the server has read them, so wait
    // before comparing.
    ASSERT_TRUE(server.waitForBytes(big.size()));
    EXPECT_EQ(server.bytes(), big);
}

TEST(UnixSocketTest, WriteToAClosedPeerFailsWithoutSignal) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    UniqueFd mine(pair[0]);
    ::close(pair[1]);
    // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
    EXPECT_FALSE(writeAll(mine.get(), "x", 1));
    EXPECT_EQ(errno, EPIPE);
}

TEST(UnixSocketTest, WriteAllGivesUpAtTheSendTimeout) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The second end stays open and unread. Closing it would turn the expected timeout into EPIPE.
    UniqueFd mine(pair[0]), theirs(pair[1]);
    const timeval timeout{0, 20'000};
    ASSERT_EQ(::setsockopt(mine.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)), 0);
    const std::string chunk(4096, 'q');
    bool failed = false;
    // Fills the socket buffer until a send blocks for 20 ms. The cap of 10,000 chunks, about 41
    // MB, ends the loop even if no write fails, and stopping at the first failure keeps its errno
    // for the check below.
    for (int i = 0; i < 10'000 && !failed; ++i) failed = !writeAll(mine.get(), chunk.data(), chunk.size());
    EXPECT_TRUE(failed);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(PeerCredentialsTest, ReportsThisProcess) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    UniqueFd a(pair[0]), b(pair[1]);
    const auto credentials = peerCredentials(a.get());
    ASSERT_TRUE(credentials);
    // This process created both ends of the pair, so the peer's identity is its own.
    EXPECT_EQ(credentials->pid, ::getpid());
    EXPECT_EQ(credentials->uid, ::getuid());
    EXPECT_EQ(credentials->gid, ::getgid());

    UniqueFd unconnected = makeUnixStreamSocket();
    EXPECT_FALSE(peerCredentials(unconnected.get()));
    EXPECT_EQ(errno, ENOTCONN);
    // An open descriptor that is no socket must fail as well; which errno it gives is left open.
    UniqueFd notASocket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(peerCredentials(notASocket.get()));
}

// Gives each test a fresh connected pair, so bytes or descriptors left unread by one test cannot
// reach the next.
struct DescriptorPassingTest : ::testing::Test {
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        sender.reset(pair[0]);
        receiver.reset(pair[1]);
    }
    // The write leaves the file offset at the end, and a passed descriptor shares that offset. The
    // tests therefore read with pread at offset 0, as a plain read would return nothing.
    static UniqueFd memoryFile(const std::string& contents) {
        UniqueFd fd(::memfd_create("test", MFD_CLOEXEC));
        EXPECT_TRUE(fd);
        EXPECT_EQ(::write(fd.get(), contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
        return fd;
    }
    UniqueFd sender, receiver;
};

TEST_F(DescriptorPassingTest, PassedDescriptorSharesTheFile) {
    auto file = memoryFile("ring bytes");
    ASSERT_TRUE(sendWithDescriptor(sender.get(), "B", 1, file.get()));
    file.reset();  // the receiver's copy keeps the file alive
    char byte = 0;
    auto received = receiveWithDescriptor(receiver.get(), &byte, 1);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->size, 1u);
    EXPECT_EQ(byte, 'B');
    ASSERT_TRUE(received->descriptor);
    // Close-on-exec belongs to a descriptor, not to the file, and does not travel with it, so the
    // receiving side has to set it again.
    EXPECT_TRUE(::fcntl(received->descriptor.get(), F_GETFD) & FD_CLOEXEC);
    // Ten bytes go into a zeroed array of 16, which leaves the NUL that the string comparison
    // needs.
    char text[16] = {};
    EXPECT_EQ(::pread(received->descriptor.get(), text, sizeof(text), 0), 10);
    EXPECT_STREQ(text, "ring bytes");
}

TEST_F(DescriptorPassingTest, PlainBytesComeWithoutDescriptor) {
    ASSERT_TRUE(writeAll(sender.get(), "xy", 2));
    char bytes[4];
    auto received = receiveWithDescriptor(receiver.get(), bytes, sizeof(bytes));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->size, 2u);
    EXPECT_FALSE(received->descriptor);
}

TEST_F(DescriptorPassingTest, ExtraDescriptorsAreNotLeaked) {
    auto first = memoryFile("1");
    auto second = memoryFile("2");
    // Two descriptors in one message, more than the receiver has room for.
    int fds[2] = {first.get(), second.get()};
    // On 64-bit Linux, CMSG_SPACE is 24 bytes for one int and for two, because the data is padded
    // to 8 bytes. A control buffer sized for one descriptor can thus still take in both.
    char control[CMSG_SPACE(sizeof(fds))] = {};
    char byte = 'M';
    // On a stream socket, descriptors need at least one byte of ordinary data to travel with.
    iovec part{&byte, 1};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(fds));
    std::memcpy(CMSG_DATA(header), fds, sizeof(fds));
    ASSERT_EQ(::sendmsg(sender.get(), &message, 0), 1);

    // dup returns the lowest free number, so duplicating and closing at once tells which number
    // the next descriptor will get. This must run after the files above are open and before the
    // receive.
    const int nextFree = [] {
        const int probe = ::dup(0);
        ::close(probe);
        return probe;
    }();
    char got;
    auto received = receiveWithDescriptor(receiver.get(), &got, 1);
    ASSERT_TRUE(received);
    ASSERT_TRUE(received->descriptor);
    char text = 0;
    EXPECT_EQ(::pread(received->descriptor.get(), &text, 1, 0), 1);
    EXPECT_EQ(text, '1');
    // Only the kept descriptor is open beyond what was open before.
    EXPECT_EQ(received->descriptor.get(), nextFree);
    // If nextFree is 9, the kept descriptor is 9 and this dup gives 10. A second received
    // descriptor left open would hold 10 and push it to 11.
    const int after = ::dup(0);
    EXPECT_EQ(after, nextFree + 1);
    ::close(after);
}

TEST_F(DescriptorPassingTest, EndOfInputAndBadArguments) {
    // Descriptor 0 is a valid number here; the empty data is what gets refused.
    EXPECT_FALSE(sendWithDescriptor(sender.get(), "", 0, 0));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(sendWithDescriptor(sender.get(), "x", 1, -1));
    // With the sender closed, the receiver meets end of input, which must come back as no result
    // and not as a message of size 0.
    sender.reset();
    char byte;
    EXPECT_FALSE(receiveWithDescriptor(receiver.get(), &byte, 1));
}

}  // namespace
}  // namespace tessaray
