#include "Platform/Imaging/JpegEncoder.h"

#include <libyuv/convert_from_argb.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Platform/Imaging/ImagingError.h"

namespace tessaray {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

int JpegEncoder::quality(double fraction) {
    const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    return static_cast<int>(std::lround(clamped * 100));
}

JpegEncoder::~JpegEncoder() {
    tjFree(output_);
    if (handle_ != nullptr) tjDestroy(handle_);
}

void JpegEncoder::checkHandle() const {
    if (handle_ == nullptr) {
        throw ImagingError(ImagingError::Kind::encodingFailed, "libjpeg-turbo could not start an encoder.");
    }
}

std::vector<std::uint8_t> JpegEncoder::take(unsigned char* jpeg, unsigned long size, int status, bool owned) {
    if (status != 0 || jpeg == nullptr || size == 0) {
        const std::string reason = tjGetErrorStr2(handle_);
        if (owned) tjFree(jpeg);
        throw ImagingError(ImagingError::Kind::encodingFailed, "libjpeg-turbo could not encode: " + reason);
    }
    std::vector<std::uint8_t> file(jpeg, jpeg + size);
    if (owned) tjFree(jpeg);
    return file;
}

std::vector<std::uint8_t> JpegEncoder::encode(const ImagePlane& plane, int quality) {
    if (!plane.isValid() || plane.bytesPerRow > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw ImagingError(ImagingError::Kind::invalidPlane,
                           "Invalid image plane " + std::to_string(plane.width) + "x" +
                               std::to_string(plane.height) + " with " + std::to_string(plane.bytesPerRow) +
                               " bytes per row.");
    }
    checkHandle();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // TJFLAG_NOREALLOC is not set: libjpeg-turbo sizes the buffer itself, and take() frees it on
    // both ways out.
    const int status = tjCompress2(handle_, plane.data, plane.width, static_cast<int>(plane.bytesPerRow),
                                   plane.height, TJPF_BGRX, &jpeg, &size, TJSAMP_420,
                                   std::clamp(quality, 1, 100), 0);
    return take(jpeg, size, status, true);
}

namespace {

// Full-range 4:2:0 planes of one picture in one block: Y, then Cb, then Cr, rows unpadded.
struct Planes {
    Planes(std::vector<std::uint8_t>& memory, int width, int height)
        : width(width), height(height), chromaWidth((width + 1) / 2), chromaHeight((height + 1) / 2) {
        const std::size_t lumaBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        const std::size_t chromaBytes = static_cast<std::size_t>(chromaWidth) * static_cast<std::size_t>(chromaHeight);
        memory.resize(lumaBytes + 2 * chromaBytes);
        y = memory.data();
        cb = y + lumaBytes;
        cr = cb + chromaBytes;
    }
    int width, height, chromaWidth, chromaHeight;
    std::uint8_t* y;
    std::uint8_t* cb;
    std::uint8_t* cr;
};

}  // namespace

std::vector<std::uint8_t> JpegEncoder::encode(const ImagePlane& plane, int width, int height, int quality) {
    ImageScaler::check(plane, width, height);
    if (width == plane.width && height == plane.height) return encode(plane, quality);
    checkHandle();
    const Planes source(sourcePlanes_, plane.width, plane.height);
    // J420 is JPEG's own YCbCr: BT.601 over the full byte, as libjpeg-turbo converts BGRX itself.
    if (libyuv::ARGBToJ420(plane.data, static_cast<int>(plane.bytesPerRow), source.y, source.width, source.cb,
                           source.chromaWidth, source.cr, source.chromaWidth, source.width, source.height) != 0) {
        throw ImagingError(ImagingError::Kind::encodingFailed, "libyuv refused the colour conversion.");
    }
    const Planes file(planes_, width, height);
    luma_.scale(source.y, source.width, source.width, source.height, file.y, file.width, file.width, file.height);
    chroma_.scale(source.cb, source.chromaWidth, source.chromaWidth, source.chromaHeight, file.cb, file.chromaWidth,
                  file.chromaWidth, file.chromaHeight);
    chroma_.scale(source.cr, source.chromaWidth, source.chromaWidth, source.chromaHeight, file.cr, file.chromaWidth,
                  file.chromaWidth, file.chromaHeight);
    const unsigned long capacity = tjBufSize(width, height, TJSAMP_420);
    if (capacity == static_cast<unsigned long>(-1)) {
        throw ImagingError(ImagingError::Kind::invalidSize, "Invalid output size " + std::to_string(width) + "x" +
                                                                std::to_string(height) + ".");
    }
    if (capacity > outputCapacity_) {
        tjFree(output_);
        output_ = tjAlloc(static_cast<int>(capacity));
        outputCapacity_ = output_ ? capacity : 0;
        if (!output_) throw ImagingError(ImagingError::Kind::encodingFailed, "libjpeg-turbo has no memory.");
    }
    const unsigned char* sources[3] = {file.y, file.cb, file.cr};
    const int strides[3] = {file.width, file.chromaWidth, file.chromaWidth};
    unsigned char* jpeg = output_;
    unsigned long size = outputCapacity_;
    // The worst case fits the buffer, so libjpeg-turbo never has to grow it.
    const int status = tjCompressFromYUVPlanes(handle_, sources, width, strides, height, TJSAMP_420, &jpeg, &size,
                                               std::clamp(quality, 1, 100), TJFLAG_NOREALLOC);
    return take(jpeg, size, status, false);
}

}  // namespace tessaray
