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
    if (handle_ != nullptr) tjDestroy(handle_);
}

std::vector<std::uint8_t> JpegEncoder::encode(const ImagePlane& plane, int quality) {
    if (!plane.isValid() || plane.bytesPerRow > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw ImagingError(ImagingError::Kind::invalidPlane,
                           "Invalid image plane " + std::to_string(plane.width) + "x" +
                               std::to_string(plane.height) + " with " + std::to_string(plane.bytesPerRow) +
                               " bytes per row.");
    }
    if (handle_ == nullptr) {
        throw ImagingError(ImagingError::Kind::encodingFailed, "libjpeg-turbo could not start an encoder.");
    }
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // TJFLAG_NOREALLOC is not set: libjpeg-turbo sizes the buffer itself, and it is freed below
    // on both ways out.
    const int status = tjCompress2(handle_, plane.data, plane.width, static_cast<int>(plane.bytesPerRow),
                                   plane.height, TJPF_BGRX, &jpeg, &size, TJSAMP_420,
                                   std::clamp(quality, 1, 100), 0);
    if (status != 0 || jpeg == nullptr || size == 0) {
        const std::string reason = tjGetErrorStr2(handle_);
        tjFree(jpeg);
        throw ImagingError(ImagingError::Kind::encodingFailed, "libjpeg-turbo could not encode: " + reason);
    }
    std::vector<std::uint8_t> file(jpeg, jpeg + size);
    tjFree(jpeg);
    return file;
}

}  // namespace tessaray
