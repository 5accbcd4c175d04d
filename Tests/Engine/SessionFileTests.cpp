/*
 * Checks the JSON text that tells a reader where the phone's services and the engine's sockets
 * are, and how that text reaches the disk. The text tests start from one sample discovery and one
 * set of paths, and change a single thing in a copy. The write tests prepare what is already at
 * the path, such as an old file or a link, then look at the content, the mode and what else the
 * folder holds.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestSupport/TempDir.h"
#include "session_file.h"

namespace tessaray_engine {
namespace {
namespace session_file_tests {

using device_services::PeerAddress;
using device_services::ServiceDiscovery;

const SessionFilePaths paths{"/tmp/tessaray_hid.sock", "/tmp/tessaray_video.sock", "/tmp/tessaray_video.shm",
                             "/tmp/tessaray_zero.fb", "/tmp/tessaray_zero_shm.json"};

// The ports are listed out of the order expected in the text, and the appservice entry is one the
// text leaves out. The tests thus show that the writer picks and orders the services itself.
ServiceDiscovery phone() {
  return {PeerAddress{"fd00:7e55::1", 58783},
          {{"com.apple.coredevice.hid.indigo", 49154},
           {"com.apple.coredevice.displayservice", 49152},
           {"com.apple.coredevice.appservice", 49155},
           {"com.apple.coredevice.hid.universalhidservice", 49153}}};
}

std::string contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(SessionFile, TextIsOneLineWithTheKeysInOrder) {
  EXPECT_EQ(sessionFileText(phone(), paths),
            R"({"host": "fd00:7e55::1", "ports": {"com.apple.coredevice.displayservice": 49152, )"
            R"("com.apple.coredevice.hid.universalhidservice": 49153, "com.apple.coredevice.hid.indigo": 49154}, )"
            R"("hid_socket": "/tmp/tessaray_hid.sock", "video_socket": "/tmp/tessaray_video.sock", )"
            R"("video_shm": "/tmp/tessaray_video.shm", "video_transport": "unix", "fb_path": "/tmp/tessaray_zero.fb", )"
            R"("fb_meta": "/tmp/tessaray_zero_shm.json"})");
}

TEST(SessionFile, AServiceThePhoneDoesNotOfferIsLeftOut) {
  ServiceDiscovery discovery = phone();
  // The missing service leaves no empty entry and no trailing comma: the port list closes right
  // after 49153.
  discovery.ports.erase("com.apple.coredevice.hid.indigo");
  const std::string text = sessionFileText(discovery, paths);
  EXPECT_NE(text.find(R"("ports": {"com.apple.coredevice.displayservice": 49152, )"
                      R"("com.apple.coredevice.hid.universalhidservice": 49153}, )"),
            std::string::npos)
      << text;
}

TEST(SessionFile, NoPeerAddressIsAFailure) {
  ServiceDiscovery discovery = phone();
  discovery.peerAddress.reset();
  EXPECT_THROW(sessionFileText(discovery, paths), std::runtime_error);
}

TEST(SessionFile, PathsOutsideAsciiAreEscaped) {
  SessionFilePaths other = paths;
  other.hidSocket = "/tmp/caf\xc3\xa9/hid.sock";
  EXPECT_NE(sessionFileText(phone(), other).find(R"("hid_socket": "/tmp/caf\u00e9/hid.sock")"), std::string::npos);
}

TEST(SessionFile, WriteReplacesTheFileWholeWithOwnerOnlyAccess) {
  tessaray::testing::TempDir folder;
  const std::string path = folder.file("rsd.json");
  {
    std::ofstream stale(path);
    // The old text is longer than the new one, so writing over it without truncation would leave a
    // tail behind. Its mode is set to 0644 below, so 0600 afterwards cannot be left over from it.
    stale << "a stale file from an earlier engine, longer than the new text will be................";
  }
  ::chmod(path.c_str(), 0644);
  writeSessionFile(path, "{\"host\": \"h\"}");
  EXPECT_EQ(contents(path), "{\"host\": \"h\"}");  // no final line break
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Nothing but the file is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(SessionFile, ASymbolicLinkAtThePathIsReplacedNotFollowed) {
  tessaray::testing::TempDir folder;
  const std::string victim = folder.file("victim");
  {
    std::ofstream file(victim);
    file << "keep";
  }
  const std::string path = folder.file("rsd.json");
  // Writing through the link would change the victim. The path must end up as a regular file of
  // its own, with the victim's text untouched.
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  writeSessionFile(path, "{}");
  EXPECT_EQ(contents(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(contents(path), "{}");
}

TEST(SessionFile, AFolderThatCannotBeWrittenIsAFailure) {
  tessaray::testing::TempDir folder;
  // The parent folder is not created on the way; the caller has to make it first.
  EXPECT_THROW(writeSessionFile(folder.file("missing/rsd.json"), "{}"), std::system_error);
}

}  // namespace session_file_tests
}  // namespace
}  // namespace tessaray_engine
