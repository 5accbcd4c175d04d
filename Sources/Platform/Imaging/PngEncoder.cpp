#include "Platform/Imaging/PngEncoder.h"

#include <png.h>

#include <string>

#include "Platform/Imaging/ImagingError.h"

namespace tessaray {

namespace {

[[noreturn]] void encodingFailed(png_image& image) {
    const std::string reason = image.message;
    png_image_free(&image);
    throw ImagingError(ImagingError::Kind::encodingFailed, "libpng could not encode: " + reason);
}

}  // namespace

std::vector<std::uint8_t> PngEncoder::encode(const ImagePlane& plane) {
    if (!plane.isValid()) {
        throw ImagingError(ImagingError::Kind::invalidPlane, "Invalid image plane for PNG " +
                                                                 std::to_string(plane.width) + "x" +
                                                                 std::to_string(plane.height) + ".");
    }
    // libpng's simplified writer takes packed rows; the fourth byte is dropped on the way.
    const auto width = static_cast<std::size_t>(plane.width);
    std::vector<std::uint8_t> rgb(width * 3 * static_cast<std::size_t>(plane.height));
    for (int y = 0; y < plane.height; ++y) {
        const std::uint8_t* source = plane.data + static_cast<std::size_t>(y) * plane.bytesPerRow;
        std::uint8_t* target = rgb.data() + static_cast<std::size_t>(y) * width * 3;
        for (std::size_t x = 0; x < width; ++x) {
            target[3 * x] = source[4 * x + 2];
            target[3 * x + 1] = source[4 * x + 1];
            target[3 * x + 2] = source[4 * x];
        }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(plane.width);
    image.height = static_cast<png_uint_32>(plane.height);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // The first call measures, the second writes.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr) || size == 0)
        encodingFailed(image);
    std::vector<std::uint8_t> file(size);
    if (!png_image_write_to_memory(&image, file.data(), &size, 0, rgb.data(), 0, nullptr)) encodingFailed(image);
    file.resize(size);
    return file;
}

}  // namespace tessaray
