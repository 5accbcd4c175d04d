#include "Support/AtomicFile.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaray {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(AtomicFileTest, WritesAndReplacesWithOwnerOnlyMode) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "state.json";
    writeFileAtomically(path, std::string("first\0bytes", 11));
    EXPECT_EQ(readAll(path), std::string("first\0bytes", 11));

    fs::permissions(path, fs::perms::all);  // an old file that others could read
    writeFileAtomically(path, "second");
    EXPECT_EQ(readAll(path), "second");
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(dir.path()), 1u);  // no temporary left behind

    writeFileAtomically(path, "");
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(AtomicFileTest, ReplacesASymbolicLinkWithoutWritingThroughIt) {
    testing::TempDir dir;
    const fs::path target = dir.path() / "target";
    writeFileAtomically(target, "untouched");
    const fs::path link = dir.path() / "link";
    fs::create_symlink(target, link);
    writeFileAtomically(link, "new");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(readAll(link), "new");
    EXPECT_EQ(readAll(target), "untouched");
}

TEST(AtomicFileTest, FailureThrowsAndLeavesNothing) {
    testing::TempDir dir;
    EXPECT_THROW(writeFileAtomically(dir.path() / "missing" / "file", "x"), fs::filesystem_error);
    // A folder in the way of the rename: the temporary is cleaned up.
    fs::create_directory(dir.path() / "busy");
    fs::create_directory(dir.path() / "busy" / "child");
    EXPECT_THROW(writeFileAtomically(dir.path() / "busy", "x"), fs::filesystem_error);
    EXPECT_EQ(entries(dir.path()), 1u);
}

}  // namespace
}  // namespace tessaray
