#include "TessarayApp/CaptureStudio/WriterRate.h"

#include "Platform/Media/PixelBuffer.h"
#include "TessarayApp/CaptureStudio/CaptureStudioError.h"
#include "TessarayApp/CaptureStudio/HevcMovieWriter.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <utility>
#include <vector>

namespace tessaray {

namespace {

// The first pictures fill x265's frame threads and are not counted; the counted ones, 1/30 s
// apart, span a second of the movie's clock, so they include its key frame as a recording's do.
constexpr int warmUpFrames = 6;
constexpr int countedFrames = 30;
constexpr std::uint64_t frameNs = 33'333'333;
// The list scrolls by this many rows a picture.
constexpr int scrollRows = 6;
constexpr int listTop = WriterRate::sourceHeight / 2;
constexpr int listHeight = WriterRate::sourceHeight - listTop;
constexpr int lineRows = 44;

std::uint32_t mixed(std::uint32_t value) {
    value ^= value >> 16;
    value *= 0x7feb352du;
    value ^= value >> 15;
    value *= 0x846ca68bu;
    value ^= value >> 16;
    return value;
}

std::uint32_t bgra(int red, int green, int blue) {
    return 0xff000000u | static_cast<std::uint32_t>(red & 255) << 16 | static_cast<std::uint32_t>(green & 255) << 8 |
           static_cast<std::uint32_t>(blue & 255);
}

std::uint32_t* rowOf(PixelBuffer& frame, int y) {
    return reinterpret_cast<std::uint32_t*>(frame.mutableData() + static_cast<std::size_t>(y) * frame.bytesPerRow());
}

// The still half of the screen: a grid of icons on a gradient, each a tile of its own colour
// shaded across, with a light glyph in its middle.
void drawIcons(PixelBuffer& frame) {
    constexpr int tile = 200, gap = 74, top = 150;
    for (int y = 0; y < listTop; ++y) {
        std::uint32_t* row = rowOf(frame, y);
        for (int x = 0; x < WriterRate::sourceWidth; ++x) {
            const int column = (x - gap) / (tile + gap), line = (y - top) / (tile + gap);
            const int inX = (x - gap) % (tile + gap), inY = (y - top) % (tile + gap);
            if (x < gap || y < top || column > 3 || inX >= tile || inY >= tile) {
                row[x] = bgra(30 + y / 10, 60 + y / 12, 120 + y / 14);
                continue;
            }
            const std::uint32_t colour = mixed(static_cast<std::uint32_t>(line * 4 + column + 1));
            const bool glyph = inX > 60 && inX < 140 && inY > 60 && inY < 140 && ((inX / 10 + inY / 10) % 3 != 0);
            row[x] = glyph ? bgra(245, 245, 245)
                           : bgra(static_cast<int>(colour) + inX / 4, static_cast<int>(colour >> 8) + inY / 4,
                                  static_cast<int>(colour >> 16) + (inX + inY) / 8);
        }
    }
}

// A list taller than its half of the screen, for the pictures to scroll through: a line of words
// every 44 rows (dark strokes of varied lengths on white) with a coloured badge before each.
std::vector<std::uint32_t> drawListTape(int rows) {
    std::vector<std::uint32_t> tape(static_cast<std::size_t>(rows) * WriterRate::sourceWidth);
    for (int y = 0; y < rows; ++y) {
        std::uint32_t* row = tape.data() + static_cast<std::size_t>(y) * WriterRate::sourceWidth;
        const auto line = static_cast<std::uint32_t>(y / lineRows);
        const int within = y % lineRows;
        const int textEnd = 130 + static_cast<int>(mixed(line) % 900);
        for (int x = 0; x < WriterRate::sourceWidth; ++x) {
            std::uint32_t pixel = bgra(250, 250, 250);
            if (within == lineRows - 1) {
                pixel = bgra(220, 220, 224);
            } else if (within >= 8 && within < 36 && x >= 30 && x < 58) {
                const std::uint32_t colour = mixed(line + 977);
                pixel = bgra(static_cast<int>(colour), static_cast<int>(colour >> 8), static_cast<int>(colour >> 16));
            } else if (within >= 14 && within < 30 && x >= 80 && x < textEnd &&
                       (mixed(line * 131 + static_cast<std::uint32_t>(x / 3)) & 3) != 0 &&
                       (mixed(line * 71 + static_cast<std::uint32_t>(x / 23)) % 5) != 0) {
                pixel = bgra(20, 20, 24);
            }
            row[x] = pixel;
        }
    }
    return tape;
}

}  // namespace

WriterRate::WriterRate(std::chrono::milliseconds delay) {
    thread_ = std::thread([this, delay] {
        pthread_setname_np(pthread_self(), "tessaray.rate");
        {
            std::unique_lock guard(lock_);
            measured_.wait_for(guard, delay, [this] { return wanted_ || stopping_.load(); });
        }
        const auto speed = measure(stopping_);
        {
            std::lock_guard guard(lock_);
            speed_ = speed;
            done_ = true;
        }
        measured_.notify_all();
    });
}

WriterRate::~WriterRate() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    measured_.notify_all();
    thread_.join();
}

std::optional<HevcMovieWriter::Speed> WriterRate::speed() {
    std::unique_lock guard(lock_);
    if (!std::exchange(wanted_, true)) measured_.notify_all();
    measured_.wait(guard, [this] { return done_; });
    return speed_;
}

std::optional<HevcMovieWriter::Speed> WriterRate::measure(const std::atomic<bool>& stop) {
    const auto large = secondsPerPicture(largeWidth, largeHeight, stop);
    const auto small = large ? secondsPerPicture(smallWidth, smallHeight, stop) : std::nullopt;
    if (!large || !small) return std::nullopt;
    const double largePixels = static_cast<double>(largeWidth) * largeHeight;
    const double smallPixels = static_cast<double>(smallWidth) * smallHeight;
    // A load that swings between the two may make the small one no faster: then the large one's
    // time is taken as all per pixel, which undervalues every size above it.
    if (*small >= *large) return HevcMovieWriter::Speed{0, *large / largePixels};
    const double perPixel = (*large - *small) / (largePixels - smallPixels);
    return HevcMovieWriter::Speed{std::max(0.0, *large - perPixel * largePixels), perPixel};
}

std::optional<double> WriterRate::secondsPerPicture(int width, int height, const std::atomic<bool>& stop) {
    auto frame = PixelBuffer::make(sourceWidth, sourceHeight);
    if (!frame) return std::nullopt;
    drawIcons(*frame);
    const auto tape = drawListTape(listHeight + (warmUpFrames + countedFrames) * scrollRows);
    try {
        // Nothing of the movie is kept.
        HevcMovieWriter writer("/dev/null", width, height);
        std::chrono::steady_clock::duration appending{};
        int counted = 0;
        for (int i = 0; i < warmUpFrames + countedFrames && !stop; ++i) {
            for (int y = 0; y < listHeight; ++y)
                std::memcpy(rowOf(*frame, listTop + y), tape.data() + static_cast<std::size_t>(y + i * scrollRows) * sourceWidth,
                            sourceWidth * sizeof(std::uint32_t));
            const auto start = std::chrono::steady_clock::now();
            writer.append(*frame, static_cast<std::uint64_t>(i + 1) * frameNs);
            if (i < warmUpFrames) continue;
            appending += std::chrono::steady_clock::now() - start;
            ++counted;
        }
        if (stop || counted == 0) return std::nullopt;
        return std::chrono::duration<double>(appending).count() / counted;
    } catch (const CaptureStudioError&) {
        return std::nullopt;
    }
}

}  // namespace tessaray
