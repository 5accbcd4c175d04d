/*
 * Checks how an engine left behind on a TCP port is found and ended, partly on text alone and
 * partly on real processes. The text tests give the parsers socket tables and lock records as
 * strings. The process tests start a PortHolder, which returns from its constructor once its port
 * is listened on, so reclaim() has a listener to find from the first call. They then read the
 * outcome from the child: the signal number in its exit status, or the fact that it still runs. An
 * engine's lock record decides whether it belongs to this test process, to another running
 * application or to one that has gone.
 */
#include "DeviceKit/EnginePortReclaimer.h"
#include "PortHolder.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>

namespace tessaray {
namespace {

using testing::PortHolder;

// Ports in the table are hexadecimal: 1F9B is 8091 and 1F9C is 8092. State 0A is a listening
// socket and 01 an established connection, so row 1 is on the right port but does not count. Row 4
// has inode 0, row 5 a port that is not hexadecimal, row 6 ends before its inode, and the last
// line is no row at all; each must be skipped without losing the good rows.
TEST(EnginePortReclaimerTest, ListeningInodesOfATable) {
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F9B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 "
        "0000000000000000 100 0 0 10 0\n"
        "   1: 0100007F:1F9B 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000     0        0 4243 1 "
        "0000000000000000 20 4 30 10 -1\n"
        "   2: 00000000:1F9B 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4244 1 "
        "0000000000000000 100 0 0 10 0\n"
        "   3: 0100007F:1F9C 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4245 1 "
        "0000000000000000 100 0 0 10 0\n"
        "   4: 0100007F:1F9B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 0 1 "
        "0000000000000000 100 0 0 10 0\n"
        "   5: 0100007F:GGGG 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4246 1\n"
        "   6: 0100007F:1F9B 00000000:0000 0A\n"
        "garbage";
    // Row 0 listens on loopback and row 2 on every address; both hold the port, so both inodes are
    // expected, in table order.
    EXPECT_EQ(EnginePortReclaimer::listeningInodes(tcp, 8091), (std::vector<std::uint64_t>{4242, 4244}));
    EXPECT_EQ(EnginePortReclaimer::listeningInodes(tcp, 8092), (std::vector<std::uint64_t>{4245}));
    EXPECT_TRUE(EnginePortReclaimer::listeningInodes(tcp, 80).empty());
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:1F9B 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 5000 1 0000000000000000 100 0 0 10 0\n";
    // The IPv6 table has 32 address digits where the IPv4 one has 8, so the port has to be found
    // by its colon and not by a fixed column.
    EXPECT_EQ(EnginePortReclaimer::listeningInodes(tcp6, 8091), (std::vector<std::uint64_t>{5000}));
    EXPECT_TRUE(EnginePortReclaimer::listeningInodes("", 8091).empty());
}

// Three holders differ in one respect at a time: otherPort is the same program on a different
// port, and otherProgram is the same binary under another file name. None of them has a lock
// record, so the program's name and the port decide alone.
TEST(EnginePortReclaimerTest, EndsOnlyAStaleEngineOnThatPort) {
    testing::TempDir dir;
    PortHolder engine(PortHolder::builtPath());
    PortHolder otherPort(PortHolder::builtPath());
    PortHolder otherProgram(PortHolder::copyPortHolder(dir.path(), "OtherProgram"));

    EnginePortReclaimer::reclaim(otherProgram.port());
    EnginePortReclaimer::reclaim(engine.port());
    ASSERT_TRUE(engine.process().waitForExit(std::chrono::seconds(5)));
    // The holder installs no handler for SIGTERM, so the signal itself ends it and its number
    // becomes the exit status.
    EXPECT_EQ(engine.process().exitStatus(), SIGTERM);
    EXPECT_TRUE(otherPort.process().isRunning());
    EXPECT_TRUE(otherProgram.process().isRunning());
}

// The holder handles its arguments before it prints its port, so SIGTERM is already ignored when
// reclaim() runs. The lower bound on the time shows that the whole grace period passes before
// SIGKILL.
TEST(EnginePortReclaimerTest, AnEngineThatIgnoresTheTerminationIsKilled) {
    PortHolder engine(PortHolder::builtPath(), {"--ignore-term"});
    const auto started = std::chrono::steady_clock::now();
    EnginePortReclaimer::reclaim(engine.port());
    EXPECT_GE(std::chrono::steady_clock::now() - started, EnginePortReclaimer::grace);
    ASSERT_TRUE(engine.process().waitForExit(std::chrono::seconds(5)));
    EXPECT_EQ(engine.process().exitStatus(), SIGKILL);
}

TEST(EnginePortReclaimerTest, AnotherUsersEngineIsLeftAlone) {
    // Without root the holder's setuid() would fail and it would exit with 3 before listening,
    // which PortHolder reports as a throw.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    PortHolder engine(PortHolder::builtPath(), {"--uid", "65534"});
    EnginePortReclaimer::reclaim(engine.port());
    // Success here is a wait that runs out: the engine must still be alive 300 ms after reclaim()
    // returned.
    EXPECT_FALSE(engine.process().waitForExit(std::chrono::milliseconds(300)));
}

// A record counts once both of its lines end in a newline. Without that rule "12\n34" could be the
// start of a longer pid such as 3456, and the wrong process would be taken for the application.
TEST(EnginePortReclaimerTest, LockRecordIsTheEnginesPidThenItsApplications) {
    const struct {
        const char* contents;
        std::optional<std::pair<pid_t, pid_t>> record;
    } cases[] = {
        {"12\n34\n", std::pair<pid_t, pid_t>{12, 34}},
        {"12\n34\nmore\n", std::pair<pid_t, pid_t>{12, 34}},
        {"12\n", std::nullopt},   // an engine of before: no application
        {"12\n34", std::nullopt},  // half written
        {"", std::nullopt},
        {"x\n34\n", std::nullopt},
        {"12\n 34\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        const auto record = EnginePortReclaimer::lockRecord(c.contents);
        ASSERT_EQ(record.has_value(), c.record.has_value());
        if (record) EXPECT_EQ(std::pair(record->engine, record->application), *c.record);
    }
}

// Looks in both tables, since a listener appears in the one of its address family. A table that
// cannot be read gives empty text and so counts as having no listener.
bool listens(std::uint16_t port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!EnginePortReclaimer::listeningInodes(text, port).empty()) return true;
    }
    return false;
}

// An engine under an application of its own (a shell that waits for it): another application's
// engine while that shell runs, an orphan once it has gone.
TEST(EnginePortReclaimerTest, AnotherRunningApplicationsEngineIsLeftAloneAndEndedOnceOrphaned) {
    testing::TempDir dir;
    const std::string lock = dir.file("tessaray_phone.lock");
    // The shell receives the holder's path as $0 and the lock path as $1. Running the holder in
    // the background and waiting keeps the shell as its parent, so the lock record names the
    // shell's pid. The holder inherits the shell's output, so port() is the engine's port while
    // process() is the shell.
    PortHolder application("/bin/bash", {"-c", "\"$0\" --lock \"$1\" & wait", PortHolder::builtPath(), lock});

    EXPECT_TRUE(EnginePortReclaimer::reclaim(application.port())) << "it tells that it left another's engine";
    EXPECT_TRUE(listens(application.port()));
    EXPECT_TRUE(application.process().isRunning());

    application.process().sendSignal(SIGKILL);
    // A killed process keeps its pid until it is reaped, so the shell has to be waited for before
    // its engine can count as orphaned.
    ASSERT_TRUE(application.process().waitForExit(std::chrono::seconds(5)));
    EXPECT_FALSE(EnginePortReclaimer::reclaim(application.port()));
    // There is no wait before this check, so reclaim() must not return until the port has been
    // given up.
    EXPECT_FALSE(listens(application.port()));
}

// The holder is a direct child here, so the parent pid it writes into the lock is this test's own.
// Such an engine is ended although its application is running.
TEST(EnginePortReclaimerTest, AnEngineWhoseLockNamesThisApplicationIsEnded) {
    testing::TempDir dir;
    PortHolder engine(PortHolder::builtPath(), {"--lock", dir.file("tessaray_phone.lock")});
    EXPECT_EQ(EnginePortReclaimer::owningApplication(engine.process().pid()), ::getpid());
    EnginePortReclaimer::reclaim(engine.port());
    ASSERT_TRUE(engine.process().waitForExit(std::chrono::seconds(5)));
    EXPECT_EQ(engine.process().exitStatus(), SIGTERM);
}

}  // namespace
}  // namespace tessaray
