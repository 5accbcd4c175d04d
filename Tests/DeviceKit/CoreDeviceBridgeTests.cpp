/*
 * Checks which session files CoreDeviceBridge accepts, where the file is looked for and how a
 * caller waits for it to appear. The loading tests write a file with chosen contents, mode or
 * owner and compare the result with one built by session, where an empty optional means refused.
 * The waiting tests run the same loading on an executor with a virtual clock, so they step through
 * the tries to the millisecond without real delays.
 */
#include "DeviceKit/CoreDeviceBridge.h"
#include "Support/UnixSocket.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaray {
namespace {

// Used only in branches that run as root, since an ordinary user cannot give a file away.
constexpr uid_t otherUser = 65534;

// Removes the old file first, because a file left with mode 0400 could not be opened again for
// writing by an ordinary user. The mode is set with chmod so that the umask has no say in it.
void writeFile(const std::string& path, const std::string& contents, mode_t mode = 0600) {
    ::unlink(path.c_str());
    {
        // Closed at the end of this block, so the contents are on file before the mode changes.
        std::ofstream out(path, std::ios::binary);
        out << contents;
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A socket path that is left out takes the same default the loader falls back to.
RsdSession session(std::string host, std::string hid = RsdSession::defaultHidSocketPath(),
                   std::string video = RsdSession::defaultVideoSocketPath()) {
    return RsdSession{std::move(host), std::move(hid), std::move(video)};
}

TEST(CoreDeviceBridgeTest, FileContents) {
    testing::TempDir dir;
    const std::string path = dir.file("rsd.json");
    struct Case {
        const char* contents;
        std::optional<RsdSession> expected;
    };
    // The host must be present and be a string, though it may be empty. A socket path of another
    // type, such as 7, null or a list, is replaced by its default and does not spoil the file.
    // Unknown keys are ignored. A text that is cut short, has no object at the top or holds a byte
    // that is not valid UTF-8 is refused as a whole.
    const Case cases[] = {
        {R"({"host": "fd00:7e55::1", "ports": {"com.apple.coredevice.displayservice": 49152},)"
         R"( "hid_socket": "/run/t/hid.sock", "video_socket": "/run/t/video.sock", "video_shm": "/run/t/v.shm",)"
         R"( "video_transport": "unix", "fb_path": "/tmp/tessaray_zero.fb", "fb_meta": "/tmp/x.json"})",
         session("fd00:7e55::1", "/run/t/hid.sock", "/run/t/video.sock")},
        {R"({"host": "fd00::1"})", session("fd00::1")},
        {R"({"host": "fd00::1", "hid_socket": 7, "video_socket": null})", session("fd00::1")},
        {R"({"host": "", "hid_socket": "/a", "video_socket": ["/b"]})", session("", "/a")},
        {R"({"hid_socket": "/a", "video_socket": "/b"})", std::nullopt},
        {R"({"host": 1, "hid_socket": "/a"})", std::nullopt},
        {R"({"host": null})", std::nullopt},
        {R"(["host", "fd00::1"])", std::nullopt},
        {R"("fd00::1")", std::nullopt},
        {"", std::nullopt},
        {R"({"host": "fd00::1", "hid_so)", std::nullopt},
        {"{\"host\": \"fd00::\xFF\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        writeFile(path, c.contents);
        EXPECT_EQ(CoreDeviceBridge::loadSession(path), c.expected);
    }
    EXPECT_EQ(CoreDeviceBridge::loadSession(dir.file("missing.json")), std::nullopt);
}

TEST(CoreDeviceBridgeTest, OnlyAFileOfOurOwnIsTrusted) {
    testing::TempDir dir;
    const std::string good = R"({"host": "fd00::1"})";
    const std::string path = dir.file("rsd.json");

    // Others may read the file; what counts is who can write it.
    for (mode_t mode : {0600, 0644, 0400}) {
        writeFile(path, good, mode);
        EXPECT_TRUE(CoreDeviceBridge::loadSession(path)) << std::oct << mode;
    }
    // One write bit for the group or for others is enough to refuse the same contents.
    for (mode_t mode : {0620, 0602, 0666}) {
        writeFile(path, good, mode);
        EXPECT_FALSE(CoreDeviceBridge::loadSession(path)) << std::oct << mode;
    }

    // The target would be accepted under its own name, so the refusal is due to the link.
    writeFile(dir.file("real.json"), good);
    ASSERT_EQ(::symlink(dir.file("real.json").c_str(), dir.file("link.json").c_str()), 0);
    EXPECT_FALSE(CoreDeviceBridge::loadSession(dir.file("link.json")));

    // Opening a FIFO for reading normally blocks until a writer comes. There is none here, so this
    // also needs loadSession to return without one.
    ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
    EXPECT_FALSE(CoreDeviceBridge::loadSession(dir.file("fifo.json")));
    ASSERT_EQ(::mkdir(dir.file("folder.json").c_str(), 0700), 0);
    EXPECT_FALSE(CoreDeviceBridge::loadSession(dir.file("folder.json")));

    std::string large = R"({"host": "fd00::1", "pad": ")";
    // The padding alone is as long as the limit, so the file is over it once the rest is added,
    // although the JSON is valid.
    large += std::string(CoreDeviceBridge::maxFileBytes, 'x') + "\"}";
    writeFile(path, large);
    EXPECT_FALSE(CoreDeviceBridge::loadSession(path));

    if (::geteuid() == 0) {
        writeFile(path, good);
        ASSERT_EQ(::chown(path.c_str(), otherUser, otherUser), 0);
        EXPECT_FALSE(CoreDeviceBridge::loadSession(path));
    }
}

TEST(CoreDeviceBridgeTest, NamedSocketsMustBeOurs) {
    testing::TempDir dir;
    const std::string path = dir.file("rsd.json");
    // Rewrites the file for each pair of paths. They go into the JSON unescaped, so they must not
    // contain quotes or backslashes.
    const auto named = [&](const std::string& hid, const std::string& video) {
        writeFile(path, R"({"host": "h", "hid_socket": ")" + hid + R"(", "video_socket": ")" + video + "\"}");
        return CoreDeviceBridge::loadSession(path);
    };
    // Creates a real socket at the path for the accepted case; video.sock is never created, which
    // covers the path that does not exist yet.
    const UniqueFd hid = listenUnixSocket(dir.file("hid.sock"));
    ASSERT_TRUE(hid);
    writeFile(dir.file("plain"), "");

    // Not there yet (the engine listens just after writing the file), or a socket of ours.
    EXPECT_EQ(named(dir.file("hid.sock"), dir.file("video.sock")),
              session("h", dir.file("hid.sock"), dir.file("video.sock")));
    // Something else at the path.
    EXPECT_FALSE(named(dir.file("plain"), dir.file("video.sock")));
    // The first path is good, so the refusal comes from the second one, a directory.
    EXPECT_FALSE(named(dir.file("hid.sock"), dir.path().string()));
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(dir.file("hid.sock").c_str(), otherUser, otherUser), 0);
        EXPECT_FALSE(named(dir.file("hid.sock"), dir.file("video.sock")));
    }
}

TEST(RsdSessionTest, MetaPathFollowsTheOverride) {
    testing::EnvironmentScope environment;
    environment.set("XDG_RUNTIME_DIR", "/run/user/1000");
    environment.set("TESSARAY_RSD_PATH", std::nullopt);
    EXPECT_EQ(RsdSession::metaPath(), "/run/user/1000/tessaray/tessaray_rsd.json");
    // An empty override counts as none, so the path under the runtime directory is used again.
    environment.set("TESSARAY_RSD_PATH", "");
    EXPECT_EQ(RsdSession::metaPath(), "/run/user/1000/tessaray/tessaray_rsd.json");
    // The override replaces the whole path, file name included.
    environment.set("TESSARAY_RSD_PATH", "/run/test/rsd.json");
    EXPECT_EQ(RsdSession::metaPath(), "/run/test/rsd.json");
}

// The wait on a manual executor, so the virtual clock decides when each try happens.
class WaitForSessionTest : public ::testing::Test {
protected:
    WaitForSessionTest() : executor_(clock_), path_(dir_.file("rsd.json")) {}

    // The tests call runUntilIdle after this so that the wait gets as far as its first try before
    // the clock moves.
    SpawnedTask<std::optional<RsdSession>> start(Nanoseconds timeout) {
        return spawn(executor_, CoreDeviceBridge::waitForSession(path_, timeout));
    }
    void advance(std::chrono::milliseconds by) { executor_.advance(by); }
    void writeSession() { writeFile(path_, R"({"host": "fd00::1"})"); }

    // Members are built in this order: the executor needs the clock, and the path needs the
    // directory.
    VirtualClock clock_;
    ManualExecutor executor_;
    testing::TempDir dir_;
    const std::string path_;
};

TEST_F(WaitForSessionTest, FileWrittenLaterIsFoundAtTheNextTry) {
    auto wait = start(std::chrono::seconds(5));
    executor_.runUntilIdle();
    advance(std::chrono::milliseconds(1000));
    ASSERT_FALSE(wait.isDone());
    writeSession();
    // The tries fall at 0, 200, ..., 1000 ms; the one at 1000 ms was before the write.
    advance(std::chrono::milliseconds(199));
    EXPECT_FALSE(wait.isDone());
    // Reaches 1200 ms, the first try after the file was written.
    advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(wait.isDone());
    EXPECT_EQ(wait.get(), session("fd00::1"));
}

TEST_F(WaitForSessionTest, NoFileUntilTheDeadline) {
    auto wait = start(std::chrono::seconds(1));
    executor_.runUntilIdle();
    advance(std::chrono::milliseconds(999));
    EXPECT_FALSE(wait.isDone());
    // Reaches 1000 ms exactly, where the wait gives up; one millisecond earlier it was still
    // running.
    advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(wait.isDone());
    EXPECT_EQ(wait.get(), std::nullopt);
}

TEST_F(WaitForSessionTest, ZeroTimeoutMakesNoTry) {
    writeSession();
    // The file is there, so an empty answer can only mean that the time limit was checked before
    // the first try.
    auto wait = start(Nanoseconds(0));
    executor_.runUntilIdle();
    ASSERT_TRUE(wait.isDone());
    EXPECT_EQ(wait.get(), std::nullopt);
}

TEST_F(WaitForSessionTest, CancelledWaitAnswersOneLastTry) {
    for (bool written : {false, true}) {
        SCOPED_TRACE(written);
        ::unlink(path_.c_str());
        auto wait = start(std::chrono::seconds(5));
        executor_.runUntilIdle();
        // Falls between the tries at 200 and 400 ms, so a file written now can be found only by
        // the try that the cancellation brings on.
        advance(std::chrono::milliseconds(300));
        if (written) writeSession();
        wait.cancel();
        // No clock movement: the wait ends at once instead of trying on until the deadline.
        executor_.runUntilIdle();
        ASSERT_TRUE(wait.isDone());
        // Cancelling does not discard the answer: the file is returned if it exists by then.
        EXPECT_EQ(wait.get(), written ? std::optional(session("fd00::1")) : std::nullopt);
    }
}

}  // namespace
}  // namespace tessaray
