/*
 * Writes small frames to files in a temporary folder and reads them back to check the encoder, the
 * size, the pixels and what happens to the path itself. The frames come mostly from patternFrame,
 * whose neighbouring pixels differ, so a skewed or swapped picture is noticed. Encoder checks look
 * at the first raw bytes of the file, while size and pixel checks decode it with QImage.
 */
#include "TessarayApp/CaptureStudio/ImageFileWriter.h"

#include "TestFrames.h"
#include "TestSupport/TempDir.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace tessaray::testing {
namespace {

// The string is cut to the bytes actually read, so a short or absent file gives a shorter string
// that cannot equal a signature.
std::string leadingBytes(const std::filesystem::path& file, std::size_t count) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

const std::string pngSignature("\x89PNG\r\n\x1a\n", 8);
const std::string jpegStart("\xff\xd8\xff", 3);

TEST(ImageFileWriterTest, TheFormatNameChoosesTheEncoder) {
    struct Case {
        const char* format;
        bool jpeg;
    };
    // Only jpg and jpeg, in either letter case, choose JPEG. Other names, including the empty one
    // and one with a leading space, give a PNG instead of an error.
    const Case cases[]{{"jpg", true}, {"JPG", true}, {"jpeg", true}, {"JpEg", true}, {"png", false},
                       {"PNG", false}, {"tiff", false}, {"", false}, {"jpgx", false}, {" jpg", false}};
    TempDir folder;
    const auto frame = patternFrame(40, 30);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // The path has no extension, so only the format argument can decide the encoder.
        const auto file = folder.path() / "frame";
        ASSERT_TRUE(ImageFileWriter::writeFrame(frame, file, 0, c.format, 0.7));
        EXPECT_EQ(leadingBytes(file, c.jpeg ? 3 : 8), c.jpeg ? jpegStart : pngSignature);
    }
}

TEST(ImageFileWriterTest, OnlyAMaximumBelowTheWidthScalesAndTheHeightFollows) {
    struct Case {
        int maxWidth;
        QSize written;
    };
    // At 360 the height is 2532 * 360 / 1170 = 779.08, written as 779; at 1 it is 2.16, written as
    // 2. Zero, negative and larger limits leave the size alone.
    const Case cases[]{{0, {1170, 2532}}, {-5, {1170, 2532}}, {1170, {1170, 2532}}, {4000, {1170, 2532}},
                       {360, {360, 779}}, {1, {1, 2}}};
    TempDir folder;
    const auto frame = patternFrame(1170, 2532);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxWidth);
        for (const char* format : {"png", "jpg"}) {
            const auto file = folder.path() / (std::string("frame.") + format);
            ASSERT_TRUE(ImageFileWriter::writeFrame(frame, file, c.maxWidth, format, 0.5));
            EXPECT_EQ(QImage(QString::fromStdString(file.string())).size(), c.written) << format;
        }
    }
}

TEST(ImageFileWriterTest, APngKeepsEveryPixel) {
    TempDir folder;
    // Rows padded beyond the width, as pool buffers are.
    const auto packed = patternFrame(37, 23);
    PixelBuffer::Geometry padded = packed.geometry();
    // 37 pixels take 148 bytes and the row 160. A writer that took rows as packed would start row
    // 1 three pixels early.
    padded.bytesPerRow = 37 * 4 + 12;
    std::vector<std::byte> bytes(padded.planeBytes());
    for (int y = 0; y < 23; ++y) std::memcpy(bytes.data() + y * padded.bytesPerRow, packed.row(y), 37 * 4);
    const auto frame = PixelBuffer::copyOf(bytes.data(), padded);
    ASSERT_TRUE(frame);
    const auto file = folder.path() / "frame.png";
    ASSERT_TRUE(ImageFileWriter::writeFrame(frame, file, 0, "png", 0.7));

    const QImage image(QString::fromStdString(file.string()));
    ASSERT_EQ(image.size(), QSize(37, 23));
    EXPECT_FALSE(image.hasAlphaChannel());
    for (int y = 0; y < 23; ++y) {
        const auto* source = reinterpret_cast<const std::uint8_t*>(packed.row(y));
        for (int x = 0; x < 37; ++x) {
            const QRgb pixel = image.pixel(x, y);
            // The source bytes run blue, green, red, alpha.
            ASSERT_EQ(qBlue(pixel), source[4 * x]) << x << "," << y;
            ASSERT_EQ(qGreen(pixel), source[4 * x + 1]) << x << "," << y;
            ASSERT_EQ(qRed(pixel), source[4 * x + 2]) << x << "," << y;
        }
    }
}

TEST(ImageFileWriterTest, AJpegKeepsThePictureAtItsQuality) {
    TempDir folder;
    const auto frame = patternFrame(64, 64);
    const auto low = folder.path() / "low.jpg";
    const auto high = folder.path() / "high.jpg";
    ASSERT_TRUE(ImageFileWriter::writeFrame(frame, low, 0, "jpg", 0.1));
    ASSERT_TRUE(ImageFileWriter::writeFrame(frame, high, 0, "jpg", 0.95));
    EXPECT_LT(std::filesystem::file_size(low), std::filesystem::file_size(high));
}

TEST(ImageFileWriterTest, NoFrameOrNoFolderWritesNothing) {
    TempDir folder;
    EXPECT_FALSE(ImageFileWriter::writeFrame(std::nullopt, folder.path() / "none.png", 0, "png", 0.7));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "none.png"));
    EXPECT_FALSE(ImageFileWriter::writeFrame(PixelBuffer(), folder.path() / "empty.png", 0, "png", 0.7));
    for (const char* format : {"png", "jpg"}) {
        // The parent folder is not created on demand, whichever encoder is chosen.
        EXPECT_FALSE(ImageFileWriter::writeFrame(patternFrame(8, 8), folder.path() / "missing" / "frame", 0, format, 0.7));
    }
}

TEST(ImageFileWriterTest, AnExistingFileIsReplacedAndALinkIsNotFollowed) {
    TempDir folder;
    const auto target = folder.path() / "target";
    { std::ofstream(target) << "keep"; }
    const auto link = folder.path() / "frame.png";
    std::filesystem::create_symlink(target, link);
    ASSERT_TRUE(ImageFileWriter::writeFrame(patternFrame(8, 8), link, 0, "png", 0.7));
    // The link itself has become a regular file, and the file it pointed to keeps its content.
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(leadingBytes(link, 8), pngSignature);
    EXPECT_EQ(leadingBytes(target, 4), "keep");
}

}  // namespace
}  // namespace tessaray::testing
