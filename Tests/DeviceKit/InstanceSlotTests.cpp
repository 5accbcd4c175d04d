#include "DeviceKit/InstanceSlot.h"
#include "DeviceKit/RsdSession.h"
#include "Support/Environment.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaray {
namespace {

constexpr const char* engineVariables[] = {"TESSARAY_HID_SOCK", "TESSARAY_VIDEO_SOCK", "TESSARAY_VIDEO_SHM",
                                           "TESSARAY_RSD_PATH"};

// Applications on one folder take the lowest free slot; one that ends frees its slot for the next.
TEST(InstanceSlot, EachApplicationTakesTheLowestFreeSlot) {
    testing::TempDir root;
    const std::string folder = root.file("tessaray");
    std::optional<InstanceSlot> first(InstanceSlot::claim(folder));
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::optional<InstanceSlot> second(InstanceSlot::claim(folder));
    const InstanceSlot third = InstanceSlot::claim(folder);
    EXPECT_EQ(first->number(), 1);
    EXPECT_EQ(second->number(), 2);
    EXPECT_EQ(third.number(), 3);
    second.reset();
    EXPECT_EQ(InstanceSlot::claim(folder).number(), 2);
    first.reset();
    EXPECT_EQ(InstanceSlot::claim(folder).number(), 1);
}

TEST(InstanceSlot, TheFirstKeepsTheNamesAndLaterOnesCarryTheirNumber) {
    testing::TempDir root;
    const InstanceSlot first = InstanceSlot::claim(root.path().string());
    const InstanceSlot second = InstanceSlot::claim(root.path().string());
    const struct {
        const char* name;
        const char* first;
        const char* second;
    } cases[] = {
        {"tessaray_hid.sock", "tessaray_hid.sock", "tessaray_hid-2.sock"},
        {"tessaray-live-frame.png", "tessaray-live-frame.png", "tessaray-live-frame-2.png"},
        {"plain", "plain", "plain-2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first.fileName(c.name), c.first);
        EXPECT_EQ(second.fileName(c.name), c.second);
    }
    EXPECT_EQ(first.suffix(), "");
    EXPECT_EQ(second.suffix(), "-2");
}

// A later instance names its engine's files in the environment its engine inherits, and reads its
// own session file; what the user named stays, and the first leaves the engine's defaults.
TEST(InstanceSlot, ALaterInstanceNamesItsEnginesFilesUnlessTheyAreNamed) {
    testing::TempDir root;
    const std::string folder = root.path().string();
    testing::EnvironmentScope scope{"TESSARAY_HID_SOCK", "TESSARAY_VIDEO_SOCK", "TESSARAY_VIDEO_SHM", "TESSARAY_RSD_PATH"};
    const InstanceSlot first = InstanceSlot::claim(folder);
    first.applyToEnvironment();
    for (const char* variable : engineVariables) EXPECT_EQ(Environment::get(variable), std::nullopt) << variable;

    scope.set("TESSARAY_VIDEO_SHM", "/chosen/video.shm");
    const InstanceSlot second = InstanceSlot::claim(folder);
    second.applyToEnvironment();
    EXPECT_EQ(Environment::get("TESSARAY_HID_SOCK"), folder + "/tessaray_hid-2.sock");
    EXPECT_EQ(Environment::get("TESSARAY_VIDEO_SOCK"), folder + "/tessaray_video-2.sock");
    EXPECT_EQ(Environment::get("TESSARAY_VIDEO_SHM"), "/chosen/video.shm");
    EXPECT_EQ(RsdSession::metaPath(), folder + "/tessaray_rsd-2.json");
}

// A slot whose lock file cannot be used is passed over, said once, and the next free one is taken:
// the application still has files of its own. The first instance's names are not a fallback here,
// since they would be shared with every other instance that meets the same file.
TEST(InstanceSlot, AnUnusableLockFileIsPassedOverForTheNextSlot) {
    const struct {
        const char* what;
        std::function<void(const std::string& lock)> make;
        const char* reason;  // after the path
        bool needsRoot;
    } cases[] = {
        {"a link to a file", [](const std::string& lock) { ASSERT_EQ(::symlink((lock + ".target").c_str(), lock.c_str()), 0); },
         ": Too many levels of symbolic links", false},
        {"a link to nothing", [](const std::string& lock) { ASSERT_EQ(::symlink("/nonexistent/lock", lock.c_str()), 0); },
         ": Too many levels of symbolic links", false},
        {"a folder", [](const std::string& lock) { ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); }, ": Is a directory", false},
        {"a file of another user",
         [](const std::string& lock) {
             const int fd = ::open(lock.c_str(), O_CREAT | O_WRONLY, 0600);
             ASSERT_GE(fd, 0);
             ::close(fd);
             ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
         },
         " is not a file of this user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;
        testing::TempDir root;
        const std::string folder = root.file("tessaray");
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::string lock = folder + "/tessaray_app.lock";
        c.make(lock);
        if (::testing::Test::HasFatalFailure()) return;
        ::testing::internal::CaptureStderr();
        const InstanceSlot first = InstanceSlot::claim(folder);
        const InstanceSlot second = InstanceSlot::claim(folder);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(first.number(), 2);
        EXPECT_EQ(second.number(), 3);
        const bool opening = std::string_view(c.reason).starts_with(":");
        const std::string line =
            "Tessaray: passing over instance slot 1 (" + std::string(opening ? "cannot open " : "") + lock + c.reason + ")\n";
        EXPECT_EQ(said, line + line);
    }
}

// A folder that is not private cannot be trusted to tell instances apart: the first instance's
// names, said on standard error, and the engine refuses the folder as it would anyway.
TEST(InstanceSlot, AFolderOpenToOthersGivesTheFirstInstanceAndSaysSo) {
    testing::TempDir root;
    const std::string folder = root.file("open");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ::chmod(folder.c_str(), 0755);
    ::testing::internal::CaptureStderr();
    const InstanceSlot slot = InstanceSlot::claim(folder);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(slot.number(), 1);
    EXPECT_EQ(said, "Tessaray: cannot tell this instance from others (" + folder +
                        " is open to other users); using the first instance's files\n");
}

}  // namespace
}  // namespace tessaray
