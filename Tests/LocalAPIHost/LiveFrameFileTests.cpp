/*
 * Checks the file that holds the newest phone frame: its name, format, size, permissions and
 * folder. Most tests write a frame of one colour into a folder below a temporary root, then read
 * the file back with a PNG or JPEG decoder, so the expectations concern what is on disk and not
 * only the returned path. A write that cannot be done is expected to return nothing. The last test
 * needs no frame; it sets environment variables and checks which default folder follows from them.
 */
#include "TessarayApp/LocalAPIHost/LiveFrameFile.h"

#include "FrameImages.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/TempDir.h"

#include <png.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace tessaray::testing {
namespace {

namespace fs = std::filesystem;

std::string readWhole(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::optional<DecodedImage> decodePNG(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    // Set between the two read calls: the first fills in the image's size, and the format chosen
    // here decides both PNG_IMAGE_SIZE and the layout that the second call writes.
    image.format = PNG_FORMAT_RGB;
    std::string rgb(PNG_IMAGE_SIZE(image), '\0');
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return std::nullopt;
    const int width = static_cast<int>(image.width), height = static_cast<int>(image.height);
    const std::size_t centre = (static_cast<std::size_t>(height / 2) * width + width / 2) * 3;
    return DecodedImage{width, height, static_cast<unsigned char>(rgb[centre]), static_cast<unsigned char>(rgb[centre + 1]),
                        static_cast<unsigned char>(rgb[centre + 2])};
}

// Uses lstat, so a symbolic link would be reported as itself and not as its target. The mask keeps
// the nine permission bits and drops the file type.
mode_t modeOf(const fs::path& path) {
    struct stat info{};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 0777;
}

class LiveFrameFileTest : public ::testing::Test {
protected:
    TempDir root;
    // The fixture does not create this folder, so a first write has to make it. The members below
    // depend on the order of declaration: root, then folder, then file.
    fs::path folder = root.path() / "runtime" / "tessaray";
    LiveFrameFile file{folder};
    ImageFileWriter::Encoder encoder;
    // A phone frame 1170 pixels wide.
    PixelBuffer frame = solidFrame(1170, 600, 220, 160, 30);
};

// The height follows the width and is rounded to the nearest pixel: 600 * 360 / 1170 = 184.6 gives
// 185, and 600 * 1169 / 1170 = 599.5, just below the half, gives 599. A limit of zero or less
// means full size, and a limit above 1170 does not enlarge the frame. The format is matched
// without regard to case.
TEST_F(LiveFrameFileTest, NameFormatAndSize) {
    struct Case {
        const char* format;
        std::int64_t maxWidth;
        const char* name;
        bool png;
        int width, height;
    };
    const std::vector<Case> cases{
        {"PNG", 360, "tessaray-live-frame.png", true, 360, 185},
        {"png", 0, "tessaray-live-frame.png", true, 1170, 600},
        {"jpeg", 360, "tessaray-live-frame.jpg", false, 360, 185},
        {"JPG", -5, "tessaray-live-frame.jpg", false, 1170, 600},
        {"jpg", 2000, "tessaray-live-frame.jpg", false, 1170, 600},
        {"jpg", 1170, "tessaray-live-frame.jpg", false, 1170, 600},
        {"jpg", 1169, "tessaray-live-frame.jpg", false, 1169, 599},
        // Any other format is written as JPEG, so that the name says what the file holds.
        {"gif", 0, "tessaray-live-frame.jpg", false, 1170, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.maxWidth));
        const auto path = file.write(frame, c.maxWidth, c.format, encoder);
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, (folder / c.name).string());
        const std::string bytes = readWhole(*path);
        const auto image = c.png ? decodePNG(bytes) : decodeJPEG(bytes);
        ASSERT_TRUE(image) << "not a " << (c.png ? "PNG" : "JPEG");
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        if (c.png) {
            EXPECT_EQ(image->red, 220);
            EXPECT_EQ(image->green, 160);
            EXPECT_EQ(image->blue, 30);
        } else {
            // JPEG is lossy, so the colour may be off by a few steps; the PNG above must match
            // exactly.
            EXPECT_NEAR(image->red, 220, 3);
            EXPECT_NEAR(image->green, 160, 3);
            EXPECT_NEAR(image->blue, 30, 3);
        }
    }
    // Only the two frame files: each write went through a temporary file renamed into place.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"tessaray-live-frame.jpg", "tessaray-live-frame.png"}));
}

// Two instances on one folder: each writes and names its own file, and neither write touches the
// other's frame.
TEST_F(LiveFrameFileTest, EachInstanceHasAFrameFileOfItsOwn) {
    const LiveFrameFile second{folder, "-2"};
    const PixelBuffer otherFrame = solidFrame(200, 100, 10, 20, 240);
    const auto first = file.write(frame, 0, "png", encoder);
    const auto other = second.write(otherFrame, 0, "png", encoder);
    ASSERT_TRUE(first && other);
    EXPECT_EQ(*first, (folder / "tessaray-live-frame.png").string());
    EXPECT_EQ(*other, (folder / "tessaray-live-frame-2.png").string());
    // Both files are read only after both writes, so a second write that replaced the first frame
    // would show here as a width of 200 instead of 1170.
    EXPECT_EQ(decodePNG(readWhole(*first))->width, 1170);
    EXPECT_EQ(decodePNG(readWhole(*other))->width, 200);
}

TEST_F(LiveFrameFileTest, TheFolderIsTheUsersAlone) {
    ASSERT_TRUE(file.write(frame, 100, "jpg", encoder));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "tessaray-live-frame.jpg"), 0600u);

    // A folder that others could read is closed before it is used.
    ::chmod(folder.c_str(), 0755);
    // The write must succeed as well: an open folder of the user's own is tightened to 0700, not
    // refused.
    ASSERT_TRUE(file.write(frame, 100, "jpg", encoder));
    EXPECT_EQ(modeOf(folder), 0700u);
}

// The link leads to a real, writable folder, so following it would succeed. The write must return
// nothing, and the target must stay empty, which also rules out a temporary file left there.
TEST_F(LiveFrameFileTest, ALinkPlantedAtTheFolderIsNotFollowed) {
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The parent has to exist before the link can be created in it.
    fs::create_directories(folder.parent_path());
    fs::create_directory_symlink(elsewhere, folder);
    EXPECT_FALSE(file.write(frame, 100, "jpg", encoder));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(LiveFrameFileTest, NothingWithoutAFrameOrAFolder) {
    EXPECT_FALSE(file.write(PixelBuffer(), 100, "jpg", encoder));
    EXPECT_FALSE(fs::exists(folder / "tessaray-live-frame.jpg"));
    // An instance without a folder, as when no default folder can be found, gives nothing even for
    // a good frame.
    EXPECT_FALSE(LiveFrameFile(std::nullopt).write(frame, 100, "jpg", encoder));
}

TEST(LiveFrameFileFolderTest, TheRuntimeFolderFirstThenTheCacheFolder) {
    struct Case {
        std::optional<std::string> runtime, cache, home;
        std::optional<fs::path> folder;
    };
    // An empty variable counts the same as an unset one, and a relative path is passed over in
    // favour of the next choice. HOME comes last and gets ".cache" in between; with none of the
    // three there is no folder.
    const std::vector<Case> cases{
        {"/run/user/1000", "/c", "/h", fs::path("/run/user/1000/tessaray")},
        {std::nullopt, "/c", "/h", fs::path("/c/tessaray")},
        {"", "", "/h", fs::path("/h/.cache/tessaray")},
        // A relative folder would depend on where the program was started.
        {"relative", "also/relative", "/h", fs::path("/h/.cache/tessaray")},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EnvironmentScope environment;
        environment.set("XDG_RUNTIME_DIR", c.runtime);
        environment.set("XDG_CACHE_HOME", c.cache);
        environment.set("HOME", c.home);
        EXPECT_EQ(LiveFrameFile::defaultFolder(), c.folder) << c.runtime.value_or("(unset)");
    }
}

}  // namespace
}  // namespace tessaray::testing
