#include "Platform/Imaging/PngEncoder.h"

#include <png.h>

#include <csetjmp>
#include <string>

#include "Platform/Imaging/ImagingError.h"

namespace tessaray {

namespace {

struct Output {
    std::vector<std::uint8_t> bytes;
    std::string error;
};

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* output = static_cast<Output*>(png_get_io_ptr(png));
    output->bytes.insert(output->bytes.end(), data, data + length);
}

void flushNothing(png_structp) {}

[[noreturn]] void fail(png_structp png, png_const_charp message) {
    auto* output = static_cast<Output*>(png_get_error_ptr(png));
    output->error = message ? message : "";
    png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

}  // namespace

std::vector<std::uint8_t> PngEncoder::encode(const ImagePlane& plane) {
    if (!plane.isValid()) {
        throw ImagingError(ImagingError::Kind::invalidPlane,
                           "Invalid image plane " + std::to_string(plane.width) + "x" + std::to_string(plane.height) +
                               " with " + std::to_string(plane.bytesPerRow) + " bytes per row.");
    }
    Output output;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &output, fail, ignoreWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        throw ImagingError(ImagingError::Kind::encodingFailed, "libpng could not start an encoder.");
    }
    // Nothing with a destructor may be created between here and the end of the writing: libpng's
    // errors come back through longjmp.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw ImagingError(ImagingError::Kind::encodingFailed, "libpng could not encode: " + output.error);
    }
    png_set_write_fn(png, &output, appendBytes, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(plane.width), static_cast<png_uint_32>(plane.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Screenshots are written on the main thread: the fastest deflate level with one cheap filter
    // keeps that short, and phone pictures, mostly flat, still shrink several times over.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_write_info(png, info);
    // Rows are B, G, R and a fourth byte that is left out.
    png_set_bgr(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (int y = 0; y < plane.height; ++y) {
        png_write_row(png, plane.data + static_cast<std::size_t>(y) * plane.bytesPerRow);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::move(output.bytes);
}

}  // namespace tessaray
