/*
 * Checks JpegEncoder by decoding its files with TurboJPEG and, for resized files, by comparing
 * bytes. The encoder is called in two ways: with a plane and a quality, or with a target size as
 * well, which scales and compresses in one call. The second is held against ImageScaler followed
 * by a plain encode, where colours must agree closely, and against YuvScaler's planes compressed
 * by TurboJPEG, where the files must be identical. The remaining tests cover alpha, the quality
 * range and refusals.
 */
#include "Platform/Imaging/JpegEncoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/Imaging/ImageScaler.h"
#include "Platform/Imaging/ImagingError.h"
#include "Platform/Imaging/YuvScaler.h"

namespace tessaray {
namespace {

// An empty bgrx means that decoding failed, so tests check it before they index into it.
struct Decoded {
    int width = 0;
    int height = 0;
    int subsampling = -1;
    std::vector<std::uint8_t> bgrx;
};

// Reads the header first, because the output buffer is sized from it. Either failure leaves bgrx
// empty, and both paths reach the single tjDestroy.
Decoded decode(const std::vector<std::uint8_t>& file) {
    Decoded result;
    tjhandle handle = tjInitDecompress();
    int colourspace = 0;
    if (tjDecompressHeader3(handle, file.data(), file.size(), &result.width, &result.height, &result.subsampling,
                            &colourspace) == 0) {
        result.bgrx.resize(static_cast<std::size_t>(result.width) * result.height * 4);
        // The pitch of 0 tells TurboJPEG that rows are packed, width * 4 bytes each, which is how
        // the tests index the result.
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
    // bytesPerRow must be at least width * 4, or the rows would overlap and the last would run
    // past the end.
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
    // Gives 591 * 4 + 36 = 2400 bytes a row. An encoder that took rows as packed would drift by 36
    // bytes a row and smear the colour edge.
    const std::size_t stride = width * 4 + 36;
    const auto bytes = twoColourFrame(width, height, stride, 255);
    JpegEncoder encoder;
    const auto file = encoder.encode(ImagePlane{bytes.data(), width, height, stride, ImagePlane::Layout::bgra}, 68);
    ASSERT_GE(file.size(), 4u);
    // The bytes ff d8 are the marker that starts a JPEG file.
    EXPECT_EQ(file[0], 0xff);
    EXPECT_EQ(file[1], 0xd8);
    const Decoded decoded = decode(file);
    ASSERT_EQ(decoded.width, width);
    ASSERT_EQ(decoded.height, height);
    EXPECT_EQ(decoded.subsampling, TJSAMP_420);
    ASSERT_FALSE(decoded.bgrx.empty());
    const auto at = [&](int x, int y) { return decoded.bgrx.data() + (static_cast<std::size_t>(y) * width + x) * 4; };
    // Both columns are far from the colour edge at 591 / 2 = 295. Near it the decoded colours mix,
    // since 4:2:0 shares one chroma sample among four pixels and compression spreads the edge over
    // its block.
    for (const auto& [x, left] : {std::pair{40, true}, std::pair{550, false}}) {
        const std::uint8_t* p = at(x, 600);
        EXPECT_NEAR(p[0], left ? 200 : 20, 6);
        EXPECT_NEAR(p[1], left ? 90 : 140, 6);
        EXPECT_NEAR(p[2], left ? 30 : 240, 6);
    }
}

// The one-pass road (4:2:0 planes of the source, scaled, compressed as they are) gives the file
// the two-step road gives (scaled BGRX compressed by libjpeg-turbo): same size, same colours.
TEST(JpegEncoder, ScaledInOnePassKeepsTheColoursOfTheTwoStepRoad) {
    struct Colour {
        std::uint8_t b, g, r;
    };
    // Primaries, greys, the standby picture's blue-black, and a skin tone.
    const Colour colours[] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 0, 0}, {255, 255, 255},
                              {128, 128, 128}, {20, 13, 13}, {120, 160, 225}};
    const int count = static_cast<int>(std::size(colours));
    const int width = 1170, height = 2532;
    const int bandHeight = height / count;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        // Eight bands of 2532 / 8 = 316 rows cover 2528 rows. For the last four, y / bandHeight is
        // 8, one past the end of the array, so the minimum puts them in band 7.
        const Colour c = colours[std::min(count - 1, y / bandHeight)];
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = bytes.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 0;  // ignored
        }
    }
    const ImagePlane plane{bytes.data(), width, height, static_cast<std::size_t>(width) * 4, ImagePlane::Layout::bgrx};
    JpegEncoder encoder;
    // The same encoder makes both files at the same quality, so what differs is where the scaling
    // happens.
    const Decoded onePass = decode(encoder.encode(plane, 900, 1948, 88));
    ImageScaler scaler;
    const ScaledImage scaled = scaler.scale(plane, 900, 1948);
    const Decoded twoStep = decode(encoder.encode(scaled.plane(), 88));
    ASSERT_EQ(onePass.width, 900);
    ASSERT_EQ(onePass.height, 1948);
    EXPECT_EQ(onePass.subsampling, TJSAMP_420);
    ASSERT_FALSE(onePass.bgrx.empty());
    ASSERT_FALSE(twoStep.bgrx.empty());
    for (int band = 0; band < count; ++band) {
        const Colour c = colours[band];
        SCOPED_TRACE("band " + std::to_string(band));
        // Takes the middle row of the band and maps it to the scaled height: band 0 gives 158 *
        // 1948 / 2532 = 121. The scaled bands are about 243 rows tall, so mixing at their borders
        // does not reach the sampled rows.
        const int y = (band * bandHeight + bandHeight / 2) * 1948 / height;
        for (const int x : {10, 450, 890}) {
            const std::uint8_t* one = onePass.bgrx.data() + (static_cast<std::size_t>(y) * 900 + x) * 4;
            const std::uint8_t* two = twoStep.bgrx.data() + (static_cast<std::size_t>(y) * 900 + x) * 4;
            EXPECT_NEAR(one[0], c.b, 3);
            EXPECT_NEAR(one[1], c.g, 3);
            EXPECT_NEAR(one[2], c.r, 3);
            // Tighter than the checks above: two results each within 3 of the source could still
            // be 6 apart if they erred in opposite directions.
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(one[i], two[i], 2) << "channel " << i;
        }
    }
    // The encoder's memory follows the sizes: a smaller file after a larger one is whole.
    const Decoded small = decode(encoder.encode(plane, 100, 216, 88));
    EXPECT_EQ(small.width, 100);
    EXPECT_EQ(small.height, 216);
    ASSERT_FALSE(small.bgrx.empty());
    // Index 2 is the red byte of the top left pixel.
    EXPECT_NEAR(small.bgrx[2], 255, 3) << "the red band at the top";
}

// A resized file is byte for byte the one TurboJPEG's own entry for planes writes from the same
// 4:2:0 planes, made from the whole source at once, on and off libjpeg's 16-pixel grid, at both of
// its DCT choices, for odd sizes (whose padding TurboJPEG reads past the rows it was given), and
// from a source of odd height, reduced and enlarged.
TEST(JpegEncoder, ScaledFilesAreTheOnesTurboJPEGWritesFromThePlanes) {
    struct Case {
        int width, height, quality;
    };
    struct Source {
        int width, height;
        std::vector<Case> cases;
    };
    // 512x1024 lies on the 16-pixel grid and 900x1948 does not, as 900 = 56 * 16 + 4. At 901x1949
    // the chroma planes are 451x975, their last column and row standing for a single luma column
    // and row. From 391x843, one target reduces and the other enlarges.
    const Source sources[] = {
        {1170, 2532, {{900, 1948, 88}, {900, 1948, 96}, {512, 1024, 88}, {34, 18, 75}, {2, 2, 88}, {901, 1949, 88}}},
        {391, 843, {{300, 646, 88}, {600, 1294, 88}}},
    };
    tjhandle turbo = tjInitCompress();
    for (const auto& source : sources) {
        // A busy picture, so that the samples past the picture's edge show in the file.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(source.width) * source.height * 4);
        // The bytes follow from the index and the row number alone, so each run compares the same
        // picture.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>((i * 2654435761u >> 13) ^ (i / 4 / source.width));
        const ImagePlane plane{bytes.data(), source.width, source.height, static_cast<std::size_t>(source.width) * 4,
                               ImagePlane::Layout::bgrx};
        for (const auto& [width, height, quality] : source.cases) {
            SCOPED_TRACE(std::to_string(source.width) + "x" + std::to_string(source.height) + " to " +
                         std::to_string(width) + "x" + std::to_string(height) + " at " + std::to_string(quality));
            std::vector<std::uint8_t> memory;
            const YuvPlanes planes = YuvPlanes::in(memory, width, height);
            YuvScaler scaler;
            scaler.convert(plane, YuvScaler::Range::full, planes);
            // TurboJPEG takes the planes in the order Y, Cb, Cr, and strides must follow the same
            // order.
            const unsigned char* yuv[3] = {planes.y, planes.cb, planes.cr};
            const int strides[3] = {planes.yStride, planes.cbStride, planes.crStride};
            // A null pointer with size 0 makes TurboJPEG allocate the output itself, so the buffer
            // must go back through tjFree.
            unsigned char* jpeg = nullptr;
            unsigned long size = 0;
            ASSERT_EQ(tjCompressFromYUVPlanes(turbo, yuv, width, strides, height, TJSAMP_420, &jpeg, &size, quality, 0), 0);
            // Copied out before the buffer is freed on the next line.
            const std::vector<std::uint8_t> expected(jpeg, jpeg + size);
            tjFree(jpeg);
            // An encoder of its own, whose memory holds no rows of an earlier encode of the source.
            JpegEncoder encoder;
            // Compared inside EXPECT_TRUE, so a mismatch does not make GoogleTest print the
            // contents of both files.
            EXPECT_TRUE(encoder.encode(plane, width, height, quality) == expected);
        }
    }
    tjDestroy(turbo);
}

TEST(JpegEncoder, IgnoresAlphaAndClampsQuality) {
    const int width = 64, height = 48;
    const auto opaque = twoColourFrame(width, height, width * 4, 255);
    const auto transparent = twoColourFrame(width, height, width * 4, 0);
    JpegEncoder encoder;
    const auto plane = [&](const std::vector<std::uint8_t>& b) {
        return ImagePlane{b.data(), width, height, static_cast<std::size_t>(width) * 4, ImagePlane::Layout::bgra};
    };
    // The frames have no row padding and differ in alpha alone, so equal files show that alpha has
    // no effect on the output.
    EXPECT_EQ(encoder.encode(plane(opaque), 80), encoder.encode(plane(transparent), 80));
    EXPECT_EQ(encoder.encode(plane(opaque), 0), encoder.encode(plane(opaque), 1));
    EXPECT_EQ(encoder.encode(plane(opaque), -5), encoder.encode(plane(opaque), 1));
    EXPECT_EQ(encoder.encode(plane(opaque), 250), encoder.encode(plane(opaque), 100));
    // Shows that quality does change the file; without this, the equalities above would also hold
    // for an encoder that ignored it.
    EXPECT_NE(encoder.encode(plane(opaque), 1), encoder.encode(plane(opaque), 100));
}

TEST(JpegEncoder, RefusesInvalidPlanes) {
    std::vector<std::uint8_t> bytes(64 * 4 * 4);
    // A row of 4 pixels needs 16 bytes, so 15 is one too few. The memory is far larger than the 64
    // bytes a 4x4 plane takes, so the refusal has to come from the description of the plane.
    const ImagePlane planes[] = {
        {nullptr, 4, 4, 16, ImagePlane::Layout::bgra},
        {bytes.data(), 0, 4, 16, ImagePlane::Layout::bgra},
        {bytes.data(), 4, 0, 16, ImagePlane::Layout::bgra},
        {bytes.data(), 4, 4, 15, ImagePlane::Layout::bgra},
    };
    JpegEncoder encoder;
    for (const ImagePlane& plane : planes) {
        // Both ways of encoding must refuse the plane. The 2x2 target is a valid size, so it
        // cannot be the cause of the error.
        for (const bool scaled : {false, true}) {
            try {
                if (scaled) encoder.encode(plane, 2, 2, 80);
                else encoder.encode(plane, 80);
                ADD_FAILURE() << plane.width << "x" << plane.height << " stride " << plane.bytesPerRow;
            } catch (const ImagingError& error) {
                EXPECT_EQ(error.kind(), ImagingError::Kind::invalidPlane);
            }
        }
    }
    const ImagePlane good{bytes.data(), 4, 4, 16, ImagePlane::Layout::bgra};
    // The plane is valid here, so the error must name the size: one zero, one negative and one too
    // wide.
    for (const auto& [width, height] : {std::pair{0, 2}, std::pair{2, -1}, std::pair{20000, 2}}) {
        try {
            encoder.encode(good, width, height, 80);
            ADD_FAILURE() << width << "x" << height;
        } catch (const ImagingError& error) {
            EXPECT_EQ(error.kind(), ImagingError::Kind::invalidSize);
        }
    }
    // The same encoder has just thrown for each bad plane and size, and must still produce files.
    EXPECT_FALSE(encoder.encode(good, 80).empty());
    EXPECT_FALSE(encoder.encode(good, 3, 3, 80).empty()) << "odd sizes have chroma for their last column and row";
}

}  // namespace
}  // namespace tessaray
