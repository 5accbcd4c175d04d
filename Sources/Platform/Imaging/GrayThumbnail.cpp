/*
 * Shrinks or enlarges a four-byte-per-pixel plane to a small 8-bit gray image by averaging the
 * source area under each output pixel. The spans of both axes are worked out once, then each
 * source row is reduced to weighted blue, green and red sums per column, and those are added to
 * the output row's cells by the share of the row inside them. Luma is taken only at the end, from
 * the finished sums divided by the cell's area. The fourth byte of a pixel is never read.
 */
#include "Platform/Imaging/GrayThumbnail.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Platform/Imaging/ImagingError.h"

namespace tessaray {
namespace {

// Outputs this small keep the per-row work (one pass per output column) negligible.
constexpr int maximumThumbnailSide = 256;

struct Span {
    int first;           // first pixel touched
    int last;            // last pixel touched
    double firstWeight;  // the part of the first pixel inside the span
    double lastWeight;   // the part of the last pixel inside the span (when last > first)
    double length;       // the span's length in pixels
};

// Output cell `index` of `count` over `size` source pixels: [index · size / count, (index + 1) · size / count).
Span span(int index, int count, int size) {
    // Converting to double first keeps the product out of int arithmetic. A cell's end is computed
    // by the same expression as the next cell's start, so neighbours meet without gap or overlap.
    const double start = static_cast<double>(index) * size / count;
    const double end = static_cast<double>(index + 1) * size / count;
    Span s;
    s.first = static_cast<int>(std::floor(start));
    // The end is exclusive, hence the ceiling less one. For 10 pixels over 4 cells, cell 1 runs
    // from 2.5 to 5: first 2, last 4, weights 0.5 and 1, length 2.5. The minimum stops a
    // rounded-up end from reaching past the last pixel.
    s.last = std::min(size - 1, static_cast<int>(std::ceil(end)) - 1);
    s.length = end - start;
    if (s.first == s.last) {
        // The cell lies within one pixel, as when enlarging, so the weight is the whole length.
        s.firstWeight = s.lastWeight = end - start;
    } else {
        s.firstWeight = s.first + 1 - start;
        s.lastWeight = end - s.last;
    }
    return s;
}

}  // namespace

ScaledImage grayThumbnail(const ImagePlane& source, int width, int height) {
    if (!source.isValid()) {
        throw ImagingError(ImagingError::Kind::invalidPlane, "Invalid image plane " + std::to_string(source.width) + "x" +
                                                                 std::to_string(source.height) + ".");
    }
    if (width < 1 || height < 1 || width > maximumThumbnailSide || height > maximumThumbnailSide) {
        throw ImagingError(ImagingError::Kind::invalidSize,
                           "Invalid thumbnail size " + std::to_string(width) + "x" + std::to_string(height) + ".");
    }
    std::vector<Span> columns, rows;
    for (int c = 0; c < width; ++c) columns.push_back(span(c, width, source.width));
    for (int r = 0; r < height; ++r) rows.push_back(span(r, height, source.height));

    // Weighted channel sums of every cell: blue, green, red.
    std::vector<double> sums(static_cast<std::size_t>(width) * height * 3, 0.0);
    std::vector<double> rowSums(static_cast<std::size_t>(width) * 3);
    for (int r = 0; r < height; ++r) {
        const Span& down = rows[r];
        for (int y = down.first; y <= down.last; ++y) {
            // The first row is tested first, so a span of a single row takes its full weight once.
            const double rowWeight = y == down.first ? down.firstWeight : y == down.last ? down.lastWeight : 1.0;
            const std::uint8_t* pixels = source.data + static_cast<std::size_t>(y) * source.bytesPerRow;
            for (int c = 0; c < width; ++c) {
                const Span& across = columns[c];
                double* cell = rowSums.data() + 3 * c;
                // Whole pixels in integers (a row of 16384 pixels of 255 stays far below 2^32).
                std::uint32_t blue = 0, green = 0, red = 0;
                // Both end pixels are left out here and added below with their weights; the loop
                // is empty for spans of one or two pixels.
                for (int x = across.first + 1; x < across.last; ++x) {
                    blue += pixels[4 * x];
                    green += pixels[4 * x + 1];
                    red += pixels[4 * x + 2];
                }
                // Assigning rather than adding clears what the previous source row left in the
                // reused buffer.
                cell[0] = blue;
                cell[1] = green;
                cell[2] = red;
                const std::uint8_t* first = pixels + 4 * across.first;
                cell[0] += first[0] * across.firstWeight;
                cell[1] += first[1] * across.firstWeight;
                cell[2] += first[2] * across.firstWeight;
                // Without this test a one-pixel span would count its pixel twice.
                if (across.last > across.first) {
                    const std::uint8_t* last = pixels + 4 * across.last;
                    cell[0] += last[0] * across.lastWeight;
                    cell[1] += last[1] * across.lastWeight;
                    cell[2] += last[2] * across.lastWeight;
                }
            }
            double* target = sums.data() + static_cast<std::size_t>(r) * width * 3;
            // A source row cut by a cell boundary is visited for both output rows, each time with
            // its own part.
            for (std::size_t i = 0; i < rowSums.size(); ++i) target[i] += rowSums[i] * rowWeight;
        }
    }

    ScaledImage image;
    image.width = width;
    image.height = height;
    image.bytesPerPixel = 1;
    image.bytesPerRow = static_cast<std::size_t>(width);
    image.pixels.resize(static_cast<std::size_t>(width) * height);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const double* cell = sums.data() + (static_cast<std::size_t>(r) * width + c) * 3;
            // This equals the sum of the weights applied, so a uniform plane keeps its level up to
            // rounding.
            const double area = columns[c].length * rows[r].length;
            const double luma = (0.114 * cell[0] + 0.587 * cell[1] + 0.299 * cell[2]) / area;
            image.pixels[static_cast<std::size_t>(r) * width + c] =
                static_cast<std::uint8_t>(std::lround(std::clamp(luma, 0.0, 255.0)));
        }
    }
    return image;
}

}  // namespace tessaray
