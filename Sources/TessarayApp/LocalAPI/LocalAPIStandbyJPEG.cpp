/*
 * Fills one frame of a single colour in memory and encodes it as JPEG, keeping the bytes in a
 * function-local static so that later calls return the same string.
 */
#include "LocalAPIStandbyJPEG.h"

#include "Platform/Imaging/ImagePlane.h"
#include "Platform/Imaging/JpegEncoder.h"
#include "Support/StderrLine.h"

#include <cstdint>
#include <exception>
#include <vector>

namespace tessaray::LocalAPIStandbyJPEG {
namespace {

constexpr int width = 720;
constexpr int height = 1280;
// Red 0.05, green 0.05, blue 0.08 of full scale.
constexpr std::uint8_t blue = 20, green = 13, red = 13;
constexpr int quality = 85;

std::string encode() {
    // The cast makes the whole product std::size_t: 720 × 1280 × 4 = 3,686,400 bytes.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = blue;
        pixels[i + 1] = green;
        pixels[i + 2] = red;
        pixels[i + 3] = 255;
    }
    try {
        JpegEncoder encoder;
        const auto jpeg = encoder.encode(
            ImagePlane{pixels.data(), width, height, static_cast<std::size_t>(width) * 4, ImagePlane::Layout::bgrx},
            quality);
        return std::string(jpeg.begin(), jpeg.end());
    } catch (const std::exception& error) {
        // Handled here so that the static is initialised, with an empty string; an escaping
        // exception would make the next call encode again.
        writeStderrLine(std::string("LocalAPI: standby image failed: ") + error.what());
        return {};
    }
}

}  // namespace

const std::string& data() {
    static const std::string bytes = encode();
    return bytes;
}

}  // namespace tessaray::LocalAPIStandbyJPEG
