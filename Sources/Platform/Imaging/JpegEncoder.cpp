#include "Platform/Imaging/JpegEncoder.h"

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

std::vector<std::uint8_t> JpegEncoder::encode(const ImagePlane& plane, int width, int height, int quality) {
    ImageScaler::check(plane, width, height);
    if (width == plane.width && height == plane.height) return encode(plane, quality);
    checkHandle();
    const YuvPlanes file = YuvPlanes::in(planes_, width, height);
    // J420 is JPEG's own YCbCr: BT.601 over the full byte, as libjpeg-turbo converts BGRX itself.
    scaler_.convert(plane, YuvScaler::Range::full, file);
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
    const int strides[3] = {file.yStride, file.cbStride, file.crStride};
    unsigned char* jpeg = output_;
    unsigned long size = outputCapacity_;
    // The worst case fits the buffer, so libjpeg-turbo never has to grow it.
    const int status = tjCompressFromYUVPlanes(handle_, sources, width, strides, height, TJSAMP_420, &jpeg, &size,
                                               std::clamp(quality, 1, 100), TJFLAG_NOREALLOC);
    return take(jpeg, size, status, false);
}

}  // namespace tessaray
