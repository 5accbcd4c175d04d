/*
 * Checks how capture files are named and how a name is claimed on disk. The first part turns a
 * fixed instant into a name under a chosen time zone; the second calls reserve repeatedly in a
 * temporary folder, where the file left by one call decides the name the next one gets. The zone
 * is process-wide state, so tests that depend on it set it through the fixture.
 */
#include "TessarayApp/CaptureStudio/CaptureFiles.h"

#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;

// 2026-03-04 05:06:07 UTC.
const auto moment = std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));

class CaptureFilesTest : public ::testing::Test {
protected:
    CaptureFilesTest() : environment_({"TZ"}) {}
    ~CaptureFilesTest() override { tzset(); }

    // tzset makes the C library take up the new TZ, since a local-time conversion need not read
    // the variable again by itself.
    void useZone(const char* zone) {
        environment_.set("TZ", std::string(zone));
        tzset();
    }

    EnvironmentScope environment_;
    TempDir folder_;
};

TEST_F(CaptureFilesTest, TheNameIsTheLocalTimeWithZeros) {
    useZone("UTC0");
    EXPECT_EQ(CaptureFiles::stem(moment), "Tessaray-20260304-050607");
    // POSIX zone strings count westward, so XYZ-9 is nine hours ahead of UTC: 05:06:07 becomes
    // 14:06:07.
    useZone("XYZ-9");
    EXPECT_EQ(CaptureFiles::stem(moment), "Tessaray-20260304-140607");
    // Part of a second does not count.
    EXPECT_EQ(CaptureFiles::stem(moment + 999ms), "Tessaray-20260304-140607");
}

TEST_F(CaptureFilesTest, ATakenNameGetsTheNextNumber) {
    const std::string stem = "Tessaray-20260304-050607";
    EXPECT_EQ(CaptureFiles::reserve(folder_.path(), stem, ".png"), folder_.path() / (stem + ".png"));
    EXPECT_EQ(CaptureFiles::reserve(folder_.path(), stem, ".png"), folder_.path() / (stem + "-2.png"));
    // Another extension is another name.
    EXPECT_EQ(CaptureFiles::reserve(folder_.path(), stem, ".mov"), folder_.path() / (stem + ".mov"));
    // A link counts as taken, and is neither followed nor replaced.
    std::filesystem::create_symlink(folder_.path() / "elsewhere", folder_.path() / (stem + "-3.png"));
    // -2 is a file from the second call and -3 is the dangling link, so -4 is the first free
    // number.
    EXPECT_EQ(CaptureFiles::reserve(folder_.path(), stem, ".png"), folder_.path() / (stem + "-4.png"));
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "elsewhere"));
    EXPECT_EQ(std::filesystem::file_size(folder_.path() / (stem + ".png")), 0u);
}

TEST_F(CaptureFilesTest, AFolderThatCannotTakeTheFileThrows) {
    EXPECT_THROW(CaptureFiles::reserve(folder_.path() / "missing", "Tessaray-x", ".png"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace tessaray::testing
