#include "Platform/Imaging/JpegEncoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <vector>

#include "Platform/Imaging/ImagingError.h"

namespace tessaray {
namespace {

struct Decoded {
    int width = 0;
    int height = 0;
    int subsampling = -1;
    std::vector<std::uint8_t> bgrx;
};

Decoded decode(const std::vector<std::uint8_t>& file) {
    Decoded result;
    tjhandle handle = tjInitDecompress();
    int colourspace = 0;
    if (tjDecompressHeader3(handle, file.data(), file.size(), &result.width, &result.height, &result.subsampling,
                            &colourspace) == 0) {
        result.bgrx.resize(static_cast<std::size_t>(result.width) * result.height * 4);
        if (tjDecompress2(handle, file.data(), file.size(), result.bgrx.data(), result.width, 0, result.height,
                          TJPF_BGRX, 0) != 0) {
            result.bgrx.clear();
        }
    }
    tjDestroy(handle);
    return result;
}

// Left half blue-ish, right half orange, alpha as given; rows padded with junk.
std::vector<std::uint8_t> twoColourFrame(int width, int height, std::size_t bytesPerRow, std::uint8_t alpha) {
    std::vector<std::uint8_t> bytes(bytesPerRow * static_cast<std::size_t>(height), 0xee);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = bytes.data() + static_cast<std::size_t>(y) * bytesPerRow + static_cast<std::size_t>(x) * 4;
            const bool left = x < width / 2;
            p[0] = left ? 200 : 20;
            p[1] = left ? 90 : 140;
            p[2] = left ? 30 : 240;
            p[3] = alpha;
        }
    }
    return bytes;
}

TEST(JpegEncoder, EncodesAPaddedPlaneThatDecodesToTheSamePicture) {
    const int width = 591, height = 1280;
    const std::size_t stride = width * 4 + 36;
    const auto bytes = twoColourFrame(width, height, stride, 255);
    JpegEncoder encoder;
    const auto file = encoder.encode(ImagePlane{bytes.data(), width, height, stride, ImagePlane::Layout::bgra}, 68);
    ASSERT_GE(file.size(), 4u);
    EXPECT_EQ(file[0], 0xff);
    EXPECT_EQ(file[1], 0xd8);
    const Decoded decoded = decode(file);
    ASSERT_EQ(decoded.width, width);
    ASSERT_EQ(decoded.height, height);
    EXPECT_EQ(decoded.subsampling, TJSAMP_420);
    ASSERT_FALSE(decoded.bgrx.empty());
    const auto at = [&](int x, int y) { return decoded.bgrx.data() + (static_cast<std::size_t>(y) * width + x) * 4; };
    for (const auto& [x, left] : {std::pair{40, true}, std::pair{550, false}}) {
        const std::uint8_t* p = at(x, 600);
        EXPECT_NEAR(p[0], left ? 200 : 20, 6);
        EXPECT_NEAR(p[1], left ? 90 : 140, 6);
        EXPECT_NEAR(p[2], left ? 30 : 240, 6);
    }
}

TEST(JpegEncoder, IgnoresAlphaAndClampsQuality) {
    const int width = 64, height = 48;
    const auto opaque = twoColourFrame(width, height, width * 4, 255);
    const auto transparent = twoColourFrame(width, height, width * 4, 0);
    JpegEncoder encoder;
    const auto plane = [&](const std::vector<std::uint8_t>& b) {
        return ImagePlane{b.data(), width, height, static_cast<std::size_t>(width) * 4, ImagePlane::Layout::bgra};
    };
    EXPECT_EQ(encoder.encode(plane(opaque), 80), encoder.encode(plane(transparent), 80));
    EXPECT_EQ(encoder.encode(plane(opaque), 0), encoder.encode(plane(opaque), 1));
    EXPECT_EQ(encoder.encode(plane(opaque), -5), encoder.encode(plane(opaque), 1));
    EXPECT_EQ(encoder.encode(plane(opaque), 250), encoder.encode(plane(opaque), 100));
    EXPECT_NE(encoder.encode(plane(opaque), 1), encoder.encode(plane(opaque), 100));
}

TEST(JpegEncoder, RefusesInvalidPlanes) {
    std::vector<std::uint8_t> bytes(64 * 4 * 4);
    const ImagePlane planes[] = {
        {nullptr, 4, 4, 16, ImagePlane::Layout::bgra},
        {bytes.data(), 0, 4, 16, ImagePlane::Layout::bgra},
        {bytes.data(), 4, 0, 16, ImagePlane::Layout::bgra},
        {bytes.data(), 4, 4, 15, ImagePlane::Layout::bgra},
    };
    JpegEncoder encoder;
    for (const ImagePlane& plane : planes) {
        try {
            encoder.encode(plane, 80);
            ADD_FAILURE() << plane.width << "x" << plane.height << " stride " << plane.bytesPerRow;
        } catch (const ImagingError& error) {
            EXPECT_EQ(error.kind(), ImagingError::Kind::invalidPlane);
        }
    }
    EXPECT_FALSE(encoder.encode(ImagePlane{bytes.data(), 4, 4, 16, ImagePlane::Layout::bgra}, 80).empty());
}

}  // namespace
}  // namespace tessaray
