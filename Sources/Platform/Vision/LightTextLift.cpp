#include "Platform/Vision/LightTextLift.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <vector>

namespace tessaray {
namespace {

// Grey samples in a packed copy, so that rows and columns are walked the same way.
struct Samples {
    int width;
    int height;
    std::vector<std::uint8_t> values;
};

// The minimum (or maximum) over a window of 2r + 1 samples around each sample of every row or
// every column, windows clipped at the ends, in three comparisons per sample (van Herk and
// Gil-Werman: running extremes forwards and backwards within blocks of the window's length).
void slide(const Samples& in, Samples& out, bool alongRows, bool maximum, int radius) {
    const int length = alongRows ? in.width : in.height;
    const int lines = alongRows ? in.height : in.width;
    const std::size_t step = alongRows ? 1 : static_cast<std::size_t>(in.width);
    const std::size_t lineStep = alongRows ? static_cast<std::size_t>(in.width) : 1;
    const int window = 2 * radius + 1;
    const int padded = (length + 2 * radius + window - 1) / window * window;
    const std::uint8_t neutral = maximum ? 0 : 255;
    const auto pick = [maximum](std::uint8_t a, std::uint8_t b) { return maximum ? std::max(a, b) : std::min(a, b); };
    std::vector<std::uint8_t> line(static_cast<std::size_t>(padded)), forward(line.size()), backward(line.size());
    for (int index = 0; index < lines; ++index) {
        const std::uint8_t* source = in.values.data() + static_cast<std::size_t>(index) * lineStep;
        std::fill(line.begin(), line.end(), neutral);
        for (int i = 0; i < length; ++i) line[static_cast<std::size_t>(i + radius)] = source[static_cast<std::size_t>(i) * step];
        for (int k = 0; k < padded; ++k) {
            forward[k] = k % window == 0 ? line[k] : pick(forward[k - 1], line[k]);
        }
        for (int k = padded - 1; k >= 0; --k) {
            backward[k] = k % window == window - 1 ? line[k] : pick(backward[k + 1], line[k]);
        }
        std::uint8_t* target = out.values.data() + static_cast<std::size_t>(index) * lineStep;
        // Output i covers line[i .. i + 2r], that is source samples i − r .. i + r.
        for (int i = 0; i < length; ++i) {
            target[static_cast<std::size_t>(i) * step] = pick(backward[i], forward[i + 2 * radius]);
        }
    }
}

}  // namespace

void liftLightText(ScaledImage& gray, int strokeRadius) {
    assert(gray.bytesPerPixel == 1);
    Samples original{gray.width, gray.height, std::vector<std::uint8_t>(static_cast<std::size_t>(gray.width) * gray.height)};
    for (int y = 0; y < gray.height; ++y) {
        std::copy_n(gray.row(y), gray.width, original.values.begin() + static_cast<std::ptrdiff_t>(y) * gray.width);
    }
    Samples a = original, b = original;
    slide(original, a, true, false, strokeRadius);
    slide(a, b, false, false, strokeRadius);
    slide(b, a, true, true, strokeRadius);
    slide(a, b, false, true, strokeRadius);
    for (int y = 0; y < gray.height; ++y) {
        std::uint8_t* row = gray.pixels.data() + static_cast<std::size_t>(y) * gray.bytesPerRow;
        for (int x = 0; x < gray.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * gray.width + x;
            const int lift = original.values[i] - b.values[i];
            row[x] = static_cast<std::uint8_t>(255 - std::min(255, 2 * lift));
        }
    }
}

}  // namespace tessaray
