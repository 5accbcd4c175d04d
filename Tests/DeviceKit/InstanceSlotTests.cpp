#include "DeviceKit/InstanceSlot.h"
#include "DeviceKit/RsdSession.h"
#include "Support/Environment.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>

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
