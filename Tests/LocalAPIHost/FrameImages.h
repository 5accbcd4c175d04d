/*
 * Makes frames of a single colour and reads a JPEG back as its size and centre pixel, so that a
 * test can follow a known colour through an encoder. One pixel is enough to judge such a frame,
 * since its pixels are all alike.
 */
#pragma once

#include "Platform/Media/PixelBuffer.h"

#include <turbojpeg.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tessaray::testing {

// A frame of one colour, as the capture delivers it (BGRA, alpha 255).
inline PixelBuffer solidFrame(int width, int height, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    auto frame = *PixelBuffer::make(width, height);
    for (int y = 0; y < height; ++y) {
        // Rows are found through bytesPerRow, since a row may take more memory than its 4 * width
        // bytes of pixels.
        auto* row = reinterpret_cast<std::uint8_t*>(frame.mutableData()) + static_cast<std::size_t>(y) * frame.bytesPerRow();
        for (int x = 0; x < width; ++x) {
            row[4 * x] = blue;
            row[4 * x + 1] = green;
            row[4 * x + 2] = red;
            row[4 * x + 3] = 255;
        }
    }
    return frame;
}

struct DecodedImage {
    int width = 0;
    int height = 0;
    // The pixel at the centre, as red, green, blue.
    int red = 0, green = 0, blue = 0;
};

// A JPEG file's size and centre colour; none when it is no JPEG.
inline std::optional<DecodedImage> decodeJPEG(const std::string& bytes) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colours = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::optional<DecodedImage> result;
    // TurboJPEG returns 0 on success. A failure in either call leaves the result empty and still
    // reaches the tjDestroy below.
    if (tjDecompressHeader3(handle, data, bytes.size(), &width, &height, &subsampling, &colours) == 0) {
        std::string rgb(static_cast<std::size_t>(width) * height * 3, '\0');
        if (tjDecompress2(handle, data, bytes.size(), reinterpret_cast<unsigned char*>(rgb.data()), width, 0, height,
                          TJPF_RGB, 0) == 0) {
            // For 360 by 185 this is (92 * 360 + 180) * 3 = 99900. It relies on rows without
            // padding, which the pitch of 0 above asks for.
            const std::size_t centre = (static_cast<std::size_t>(height / 2) * width + width / 2) * 3;
            // The casts matter where char is signed: a red of 220 would otherwise read as -36.
            result = DecodedImage{width, height, static_cast<unsigned char>(rgb[centre]),
                                  static_cast<unsigned char>(rgb[centre + 1]), static_cast<unsigned char>(rgb[centre + 2])};
        }
    }
    tjDestroy(handle);
    return result;
}

}  // namespace tessaray::testing
