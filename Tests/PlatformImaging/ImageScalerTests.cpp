/*
 * Checks ImageScaler's colour and grey results on pictures generated from a function of x and y.
 * Most tests pick a picture whose reduced pixels are known beforehand, such as one colour, stripes
 * or a sharp edge. The phone screen has no such simple answer, so there areaAverage computes a
 * slow exact reference from the weights of exactAreaCells, and the errors are judged as a
 * distribution. Pixels are read through pixel, which serves both the grey and the four-byte
 * results.
 */
#include "Platform/Imaging/ImageScaler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

#include "ExactArea.h"
#include "Platform/Imaging/ImagingError.h"

namespace tessaray {
namespace {

// Declared in memory order, so Colour{30, 200, 90, 255} has blue 30 and red 90.
struct Colour {
    std::uint8_t b, g, r, a;
};

// A BGRA picture whose rows are padded with bytes the scaler must never read into the result.
struct Picture {
    int width;
    int height;
    // Must stay declared before bytes: members are initialised in declaration order, and the size
    // of bytes is computed from this value.
    std::size_t bytesPerRow;
    std::vector<std::uint8_t> bytes;

    Picture(int w, int h, const std::function<Colour(int, int)>& colourAt)
        : width(w), height(h), bytesPerRow(static_cast<std::size_t>(w) * 4 + 28),
          bytes(bytesPerRow * static_cast<std::size_t>(h), 0x5a) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const Colour c = colourAt(x, y);
                std::uint8_t* p = bytes.data() + static_cast<std::size_t>(y) * bytesPerRow + static_cast<std::size_t>(x) * 4;
                p[0] = c.b;
                p[1] = c.g;
                p[2] = c.r;
                p[3] = c.a;
            }
        }
    }

    // The plane borrows the picture's memory, so the picture must outlive it. It is built anew on
    // each call, so a copied Picture hands out its own bytes.
    ImagePlane plane(ImagePlane::Layout layout = ImagePlane::Layout::bgra) const {
        return ImagePlane{bytes.data(), width, height, bytesPerRow, layout};
    }
};

// The step comes from the image itself, one byte for grey and four for colour. Neither x nor y is
// checked, so callers keep them inside the image.
const std::uint8_t* pixel(const ScaledImage& image, int x, int y) {
    return image.row(y) + static_cast<std::size_t>(x) * static_cast<std::size_t>(image.bytesPerPixel);
}

TEST(ImageScaler, UniformColourKeepsItsValueAtEveryReduction) {
    struct Case {
        int sourceWidth, sourceHeight, width, height;
    };
    // The sizes run from about half (1170 to 591) down to cells of 130 by 316.5 source pixels
    // (9x8), then a landscape source, and last a size that does not change.
    const Case cases[] = {{1170, 2532, 591, 1280}, {1170, 2532, 9, 8}, {2532, 1170, 720, 333}, {64, 48, 64, 48}};
    const Colour colour{30, 200, 90, 255};
    ImageScaler scaler;  // one scaler across sizes: its cached context must follow them
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sourceWidth) + "x" + std::to_string(c.sourceHeight) + " -> " +
                     std::to_string(c.width) + "x" + std::to_string(c.height));
        const Picture picture(c.sourceWidth, c.sourceHeight, [&](int, int) { return colour; });
        const ScaledImage image = scaler.scale(picture.plane(), c.width, c.height);
        ASSERT_EQ(image.width, c.width);
        ASSERT_EQ(image.height, c.height);
        ASSERT_GE(image.bytesPerRow, static_cast<std::size_t>(c.width) * 4);
        // Steps of 7 rows and 5 columns keep the number of checks down: 183 rows of 119 pixels at
        // 591x1280.
        for (int y = 0; y < c.height; y += 7) {
            for (int x = 0; x < c.width; x += 5) {
                const std::uint8_t* p = pixel(image, x, y);
                EXPECT_NEAR(p[0], colour.b, 2);
                EXPECT_NEAR(p[1], colour.g, 2);
                EXPECT_NEAR(p[2], colour.r, 2);
                EXPECT_EQ(p[3], 255);
            }
        }
    }
}

// Point sampling of one-pixel stripes would give black or white; area averaging gives grey.
TEST(ImageScaler, AveragesTheAreaEachPixelCovers) {
    const Picture stripes(1000, 800, [](int x, int) {
        const std::uint8_t v = x % 2 == 0 ? 255 : 0;
        return Colour{v, v, v, 255};
    });
    ImageScaler scaler;
    // Each output column covers 1000 / 10 = 100 source columns, 50 of them white and 50 black, so
    // the exact mean is 127.5.
    const ScaledImage image = scaler.scaleToGray(stripes.plane(), 10, 8);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 10; ++x) EXPECT_NEAR(*pixel(image, x, y), 128, 3) << x << "," << y;
    }
}

// A white left part and a black right part whose edge lies on a thumbnail column boundary:
// the columns on either side stay pure, so no colour leaks across the edge.
TEST(ImageScaler, EdgeOnAColumnBoundaryStaysSharp) {
    const Picture halves(900, 1600, [](int x, int) {
        const std::uint8_t v = x < 400 ? 255 : 0;
        return Colour{v, v, v, 255};
    });
    ImageScaler scaler;
    // 900 / 9 gives 100 source columns to a cell, so the edge at 400 is the start of column 4. The
    // comparison is exact because a filter reaching even slightly past its cell would tint column
    // 3 or 4.
    const ScaledImage image = scaler.scaleToGray(halves.plane(), 9, 8);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 9; ++x) EXPECT_EQ(*pixel(image, x, y), x < 4 ? 255 : 0) << x << "," << y;
    }
}

TEST(ImageScaler, GrayIsFullRangeLuma) {
    struct Case {
        Colour colour;
        int luma;
    };
    const Case cases[] = {
        {{0, 0, 0, 255}, 0}, {{255, 255, 255, 255}, 255}, {{0, 0, 255, 255}, 76}, {{255, 0, 0, 255}, 29}};
    ImageScaler scaler;
    for (const Case& c : cases) {
        const Picture picture(90, 80, [&](int, int) { return c.colour; });
        // The source is one flat colour, so any output pixel would do; (4, 4) is an inner one,
        // away from the borders. The tolerance of 1 allows for rounding in the luma weights.
        const ScaledImage image = scaler.scaleToGray(picture.plane(), 9, 8);
        ASSERT_EQ(image.bytesPerPixel, 1);
        EXPECT_NEAR(*pixel(image, 4, 4), c.luma, 1) << int(c.colour.r) << "," << int(c.colour.g) << "," << int(c.colour.b);
    }
}

TEST(ImageScaler, BgrxIgnoresTheFourthByte) {
    // The two pictures differ in the fourth byte alone. Were it used as alpha, the zeros here
    // would darken or blank the first result and the pixels would no longer match. Red follows x,
    // which stays below 200 and so fits a byte.
    const Picture transparent(200, 100, [](int x, int) { return Colour{40, 120, static_cast<std::uint8_t>(x), 0}; });
    const Picture opaque(200, 100, [](int x, int) { return Colour{40, 120, static_cast<std::uint8_t>(x), 255}; });
    ImageScaler scaler;
    const ScaledImage a = scaler.scaleToGray(transparent.plane(ImagePlane::Layout::bgrx), 50, 25);
    const ScaledImage b = scaler.scaleToGray(opaque.plane(ImagePlane::Layout::bgrx), 50, 25);
    EXPECT_EQ(a.pixels, b.pixels);
    // The colour result has its fourth byte set to 255 even though the source holds 0 there, so it
    // can be read as opaque.
    const ScaledImage colour = scaler.scale(transparent.plane(ImagePlane::Layout::bgrx), 50, 25);
    EXPECT_EQ(colour.layout, ImagePlane::Layout::bgrx);
    EXPECT_NEAR(pixel(colour, 10, 10)[1], 120, 2);
    EXPECT_EQ(pixel(colour, 10, 10)[3], 255);
}

// The exact area average of a channel: each output pixel the mean of the source area it covers,
// partial pixels weighted by the part inside.
std::vector<double> areaAverage(const Picture& picture, int channel, int width, int height) {
    // The area weight of a source pixel is its row weight times its column weight, so each axis is
    // worked out once. From 1170 to 900 a cell is 1.3 pixels wide: column 0 takes pixel 0 with
    // weight 1 / 1.3 = 0.769 and pixel 1 with 0.3 / 1.3 = 0.231. Both axes' weights sum to 1, so
    // sum needs no division afterwards.
    const auto columns = testing::exactAreaCells(width, picture.width);
    const auto rows = testing::exactAreaCells(height, picture.height);
    std::vector<double> result(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double sum = 0;
            for (const auto& [sy, wy] : rows[static_cast<std::size_t>(y)])
                for (const auto& [sx, wx] : columns[static_cast<std::size_t>(x)])
                    sum += wy * wx * picture.bytes[static_cast<std::size_t>(sy) * picture.bytesPerRow + static_cast<std::size_t>(sx) * 4 + static_cast<std::size_t>(channel)];
            result[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] = sum;
        }
    }
    // Rows are packed without padding, so the value for (x, y) is at y * width + x.
    return result;
}

// A phone screen's kinds of content: a smooth background, flat panels with hard edges, and
// strokes of text two and three pixels wide.
Picture phoneScreen(int width, int height) {
    return Picture(width, height, [](int x, int y) {
        // Panels fill the odd bands of 150 rows, from column 41 to 349 of each 390.
        const bool panel = (y / 150) % 2 == 1 && x % 390 > 40 && x % 390 < 350;
        const bool stroke = (y % 150 > 60 && y % 150 < 90) && (x % 11 < (y % 2 == 0 ? 2 : 3));
        // Strokes are tested before panels so that they lie on top of them as well as on the
        // background.
        if (stroke) return Colour{20, 20, 20, 255};
        if (panel) return Colour{240, 180, 40, 255};
        // The divisors are tied to a 1170x2532 picture: there red falls from 255 to 1 and blue
        // rises from 0 to 254. A much wider or taller picture would leave the byte range and wrap,
        // putting false edges into the background.
        return Colour{static_cast<std::uint8_t>(y * 255 / 2532), 90, static_cast<std::uint8_t>(255 - x * 255 / 1170), 255};
    });
}

// The scaler stands in for area averaging: at the streams' and the agent's sizes its result
// stays close to the exact area mean, pixel by pixel.
TEST(ImageScaler, StaysCloseToAreaAveragingOfAPhoneScreen) {
    const Picture screen = phoneScreen(1170, 2532);
    struct Case {
        int width, height;
    };
    // The reductions are 1.3, 1.625, exactly 3 and about 11.7 source pixels to one, so both whole
    // and fractional cell edges are met.
    const Case cases[] = {{900, 1948}, {720, 1558}, {390, 844}, {100, 216}};
    ImageScaler scaler;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const ScaledImage image = scaler.scale(screen.plane(ImagePlane::Layout::bgrx), c.width, c.height);
        // The fourth byte is left out, since the bgrx source gives it no meaning to average.
        for (int channel = 0; channel < 3; ++channel) {
            const auto reference = areaAverage(screen, channel, c.width, c.height);
            std::vector<double> errors;
            double total = 0;
            for (int y = 0; y < c.height; ++y) {
                for (int x = 0; x < c.width; ++x) {
                    const double error = std::abs(pixel(image, x, y)[channel] -
                                                  reference[static_cast<std::size_t>(y) * static_cast<std::size_t>(c.width) + static_cast<std::size_t>(x)]);
                    errors.push_back(error);
                    total += error;
                }
            }
            // Rounding to whole steps, with room for a filter as good as libswscale's (p99 2.3 at
            // the smallest size); whole-pixel boxes or two-tap interpolation miss by 10 to 30.
            std::sort(errors.begin(), errors.end());
            EXPECT_LT(total / static_cast<double>(errors.size()), 0.5) << "mean, channel " << channel;
            // After sorting, this index has 99 percent of the errors below it: 21384 of 21600 at
            // 100x216. The mean catches a slight shift of the whole picture, while this bound
            // catches blurred or displaced edges that the smooth background would hide in the
            // mean.
            EXPECT_LT(errors[errors.size() * 99 / 100], 2.5) << "p99, channel " << channel;
        }
    }
}

TEST(ImageScaler, RefusesInvalidPlanesAndSizes) {
    const Picture picture(16, 16, [](int, int) { return Colour{0, 0, 0, 255}; });
    struct Case {
        const char* name;
        ImagePlane plane;
        int width, height;
        ImagingError::Kind kind;
    };
    const ImagePlane good = picture.plane();
    // Each case breaks one thing and leaves the rest valid, so the expected kind can have one
    // cause. Short rows are 63 bytes where 16 pixels need 64.
    const Case cases[] = {
        {"no memory", {nullptr, 16, 16, good.bytesPerRow, ImagePlane::Layout::bgra}, 8, 8, ImagingError::Kind::invalidPlane},
        {"zero width", {good.data, 0, 16, good.bytesPerRow, ImagePlane::Layout::bgra}, 8, 8, ImagingError::Kind::invalidPlane},
        {"negative height", {good.data, 16, -1, good.bytesPerRow, ImagePlane::Layout::bgra}, 8, 8, ImagingError::Kind::invalidPlane},
        {"short rows", {good.data, 16, 16, 63, ImagePlane::Layout::bgra}, 8, 8, ImagingError::Kind::invalidPlane},
        {"zero target", good, 0, 8, ImagingError::Kind::invalidSize},
        {"huge target", good, 8, 1 << 20, ImagingError::Kind::invalidSize},
    };
    // Shared by all the cases, so that the last check runs on a scaler that has already refused
    // each of them.
    ImageScaler scaler;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            scaler.scale(c.plane, c.width, c.height);
            // Reached when scale returns normally. It records the failure without leaving the
            // test, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const ImagingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_FALSE(error.description().empty());
        }
    }
    // A refusal leaves the scaler usable.
    EXPECT_EQ(scaler.scale(good, 8, 8).width, 8);
}

}  // namespace
}  // namespace tessaray
