/*
 * Checks the folder that holds the engine's runtime files and the per-device lock files put in
 * such a folder. The path rule is run through both the engine's and the application's function on
 * one table, so a change to one side alone fails. The folder and lock tests work on real files in
 * a temporary folder and pass the expected owner as an argument, so a wrong owner can be tried
 * without changing users. The lock's text is read back through the application's parser, which
 * ties the two formats together.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "DeviceKit/EnginePortReclaimer.h"
#include "DeviceKit/EngineRuntimeFolder.h"
#include "TestSupport/TempDir.h"
#include "runtime_folder.h"

namespace tessaray_engine {
namespace {

// The engine and the application each state the rule; both must give the same folder.
TEST(RuntimeFolder, TheEngineAndTheApplicationAgree) {
  // An unset, empty or relative value falls back to /tmp with the user number in the name. An
  // absolute value loses its trailing slashes and gains "/tessaray", so "/" becomes "/tessaray",
  // not "//tessaray".
  const struct {
    std::optional<std::string> xdgRuntimeDir;
    uid_t user;
    std::string folder;
  } cases[] = {
      {std::nullopt, 1000, "/tmp/tessaray-1000"},
      {"", 1000, "/tmp/tessaray-1000"},
      {"relative/dir", 0, "/tmp/tessaray-0"},
      {"/run/user/1000", 1000, "/run/user/1000/tessaray"},
      {"/run/user/1000//", 1000, "/run/user/1000/tessaray"},
      {"/", 5, "/tessaray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdgRuntimeDir.value_or("(unset)"));
    EXPECT_EQ(runtimeFolderPath(c.xdgRuntimeDir, c.user), c.folder);
    EXPECT_EQ(tessaray::EngineRuntimeFolder::path(c.xdgRuntimeDir, c.user), c.folder);
  }
}

TEST(RuntimeFolder, IsMadePrivateOrAcceptedOnlyWhenPrivate) {
  tessaray::testing::TempDir folder;
  const uid_t me = ::geteuid();
  const std::string made = folder.file("made");
  ensurePrivateFolder(made, me);
  struct stat info {};
  ASSERT_EQ(::lstat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_NO_THROW(ensurePrivateFolder(made, me));

  try {
    ensurePrivateFolder(made, me + 1);
    // Without this line a call that throws nothing would pass the test.
    ADD_FAILURE() << "another user's folder was accepted";
  } catch (const PrivateFolderError& error) {
    EXPECT_EQ(std::string(error.what()),
              made + " belongs to another user (uid " + std::to_string(me) + "); remove it or set XDG_RUNTIME_DIR");
  }
  EXPECT_THROW(ensurePrivateFolder(folder.file("missing/parent"), me), PrivateFolderError);
}

TEST(DeviceLockPath, KeepsPlainIdentifiersAndEscapesTheRest) {
  EXPECT_EQ(deviceLockPath("/run/x", "00008110-0000000000000001"), "/run/x/tessaray_00008110-0000000000000001.lock");
  // The slash is escaped so that an identifier cannot leave the folder, and "%" itself becomes
  // "%25" so that it cannot be mistaken for an escape.
  EXPECT_EQ(deviceLockPath("/run/x", "../a b/%"), "/run/x/tessaray_..%2Fa%20b%2F%25.lock");
}

TEST(DeviceLock, WritesItsHolderAndRefusesAFileOfAnotherKind) {
  tessaray::testing::TempDir folder;
  {
    const DeviceLock lock = DeviceLock::take(folder.path().string(), "phone", ::geteuid(), 4321);
    EXPECT_EQ(lock.path(), folder.file("tessaray_phone.lock"));
  }
  // As the application's port reclaimer reads it.
  std::ifstream written(folder.file("tessaray_phone.lock"));
  const std::string contents((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  const auto record = tessaray::EnginePortReclaimer::lockRecord(contents);
  ASSERT_TRUE(record) << contents;
  EXPECT_EQ(record->engine, ::getpid());
  EXPECT_EQ(record->application, 4321);

  // The link's target does not exist, so opening through the link with creation would make it; its
  // absence below shows the link was not followed.
  std::filesystem::create_symlink(folder.file("elsewhere"), folder.file("tessaray_linked.lock"));
  EXPECT_THROW(DeviceLock::take(folder.path().string(), "linked", ::geteuid(), 1), std::system_error);
  EXPECT_FALSE(std::filesystem::exists(folder.file("elsewhere")));
  EXPECT_THROW(DeviceLock::take(folder.path().string(), "phone", ::geteuid() + 1, 1), std::system_error);
}

}  // namespace
}  // namespace tessaray_engine
