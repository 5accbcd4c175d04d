/*
 * Decides whether two frames hold the same picture, from the cheapest test to the dearest: shared
 * memory, then geometry, then a sample of rows, then every byte.
 */
#include "TessarayApp/Mirror/PictureComparison.h"

#include <algorithm>
#include <cstring>

namespace tessaray::PictureComparison {

namespace {

// Rows compared before the whole picture: about this many, evenly spaced.
constexpr int sampledRows = 32;

bool rowsEqual(const PixelBuffer& a, const PixelBuffer& b, int y, std::size_t rowBytes) {
    return std::memcmp(a.row(y), b.row(y), rowBytes) == 0;
}

}  // namespace

bool identical(const PixelBuffer& a, const PixelBuffer& b) {
    if (a.sharesPixels(b)) return true;
    if (!a || !b || a.geometry() != b.geometry()) return false;
    const int height = a.height();
    const std::size_t rowBytes = static_cast<std::size_t>(a.width()) * PixelBuffer::bytesPerPixelBGRA;
    const int step = std::max(1, height / sampledRows);
    // With 1334 rows the step is 41, so rows 1333, 1292, 1251 and so on are sampled; under 64 rows
    // the step is 1.
    for (int y = height - 1; y >= 0; y -= step)
        if (!rowsEqual(a, b, y, rowBytes)) return false;
    // Rows without padding are compared in one call; otherwise row by row, so differing padding
    // bytes don't count.
    if (a.bytesPerRow() == rowBytes) return std::memcmp(a.data(), b.data(), a.dataSize()) == 0;
    for (int y = 0; y < height; ++y)
        if (!rowsEqual(a, b, y, rowBytes)) return false;
    return true;
}

}  // namespace tessaray::PictureComparison
