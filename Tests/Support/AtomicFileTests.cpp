#include "Support/AtomicFile.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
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

// The folder is moved away and replaced by a new one while saves run: each save lands in one of the
// folders or fails, and no temporary stays behind in any of them.
TEST(AtomicFileTest, AFolderReplacedDuringTheSaveKeepsNoTemporary) {
    testing::TempDir dir;
    const fs::path folder = dir.path() / "library";
    fs::create_directory(folder);
    std::atomic<bool> saving = true;
    int moved = 0;
    std::thread mover([&] {
        while (saving) {
            std::error_code ignored;
            fs::rename(folder, dir.path() / ("moved-" + std::to_string(++moved)), ignored);
            fs::create_directory(folder, ignored);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        try {
            writeFileAtomically(folder / "workflow.json", std::string(512, 'w'));
        } catch (const fs::filesystem_error&) {
            // The folder was away at that moment.
        }
    }
    saving = false;
    mover.join();
    ASSERT_GT(moved, 1);
    std::vector<fs::path> temporaries;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind(".atomic-", 0) == 0) temporaries.push_back(entry.path());
    }
    EXPECT_TRUE(temporaries.empty()) << temporaries.size() << " left, the first " << temporaries.front();
}

}  // namespace
}  // namespace tessaray
