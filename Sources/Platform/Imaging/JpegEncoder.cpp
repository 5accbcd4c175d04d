#include "Platform/Imaging/JpegEncoder.h"

#include <turbojpeg.h>

// jpeglib.h needs FILE and size_t declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "Platform/Imaging/ImagingError.h"

namespace tessaray {

// libjpeg's compressor, fed 4:2:0 planes 16 rows at a time, each band scaled into rows that reach
// libjpeg's block grid and compressed while it is in the cache. TurboJPEG's own entry for planes
// copies every row of planes already made into a padded one when the width is not a multiple of
// 16, as 900 is not. The settings and the padding are those TurboJPEG gives the same planes, so
// the file is byte for byte the one it writes.
struct JpegEncoder::Planes {
    struct Failure {
        jpeg_error_mgr manager;
        std::jmp_buf jump;
    };

    // Samples libjpeg reads from each row of the luma and chroma planes.
    static int lumaStride(int width) { return (width + 7) / 8 * 8; }
    static int chromaStride(int width) { return (width + 15) / 16 * 8; }

    Planes() {
        info.err = jpeg_std_error(&failure.manager);
        failure.manager.error_exit = [](j_common_ptr common) {
            std::longjmp(reinterpret_cast<Failure*>(common->err)->jump, 1);
        };
        failure.manager.output_message = [](j_common_ptr) {};
        made = create(info, failure);
    }
    ~Planes() {
        if (made) jpeg_destroy_compress(&info);
    }
    Planes(const Planes&) = delete;
    Planes& operator=(const Planes&) = delete;

    // One band of Y, Cb and Cr of a `width` × `height` picture (both even) in `memory`: 16 luma
    // rows and 8 of each chroma plane, on the block grid.
    static YuvPlanes band(std::vector<std::uint8_t>& memory, int width, int height) {
        const std::size_t luma = static_cast<std::size_t>(lumaStride(width)) * 16;
        const std::size_t chroma = static_cast<std::size_t>(chromaStride(width)) * 8;
        memory.resize(luma + 2 * chroma);
        std::uint8_t* y = memory.data();
        return YuvPlanes{y, lumaStride(width), y + luma, chromaStride(width), y + luma + chroma, chromaStride(width),
                         width, height};
    }

    // Fills the grid past the picture as TurboJPEG does: each of the band's `height` rows has its
    // last sample repeated to the row's end, then its last row is repeated down to the band's end.
    static void pad(std::uint8_t* plane, int stride, int width, int height, int rows) {
        const auto row = [&](int y) { return plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride); };
        for (int y = 0; y < height; ++y) std::memset(row(y) + width, row(y)[width - 1], static_cast<std::size_t>(stride - width));
        for (int y = height; y < rows; ++y) std::memcpy(row(y), row(height - 1), static_cast<std::size_t>(stride));
    }

    // The file of the picture `scaler` scales from its source to `band`'s size, made in `band`,
    // into `*output` of `*size` bytes; libjpeg allocates a larger one with malloc() should it not
    // fit. False when libjpeg failed.
    bool compress(YuvScaler& scaler, const YuvPlanes& band, int quality,
                  unsigned char** output, unsigned long* size) {
        if (!made) return false;
        if (setjmp(failure.jump)) {
            jpeg_abort_compress(&info);
            return false;
        }
        jpeg_mem_dest(&info, output, size);
        info.image_width = static_cast<JDIMENSION>(band.width);
        info.image_height = static_cast<JDIMENSION>(band.height);
        info.in_color_space = JCS_EXT_RGB;
        info.input_components = 3;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, quality, TRUE);
        info.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
        jpeg_set_colorspace(&info, JCS_YCbCr);
        info.comp_info[0].h_samp_factor = 2;
        info.comp_info[0].v_samp_factor = 2;
        for (int i = 1; i < 3; ++i) {
            info.comp_info[i].h_samp_factor = 1;
            info.comp_info[i].v_samp_factor = 1;
        }
        info.raw_data_in = TRUE;
        jpeg_start_compress(&info, TRUE);
        JSAMPROW lumaRows[16];
        JSAMPROW cbRows[8];
        JSAMPROW crRows[8];
        JSAMPARRAY planes[3] = {lumaRows, cbRows, crRows};
        for (int i = 0; i < 16; ++i) lumaRows[i] = band.y + static_cast<std::size_t>(i) * static_cast<std::size_t>(band.yStride);
        for (int i = 0; i < 8; ++i) {
            cbRows[i] = band.cb + static_cast<std::size_t>(i) * static_cast<std::size_t>(band.cbStride);
            crRows[i] = band.cr + static_cast<std::size_t>(i) * static_cast<std::size_t>(band.crStride);
        }
        const int half = band.width / 2;
        for (int first = 0; first < band.height; first += 16) {
            const int rows = std::min(16, band.height - first);
            scaler.scaleRows(band, first, first + rows);
            pad(band.y, band.yStride, band.width, rows, 16);
            pad(band.cb, band.cbStride, half, rows / 2, 8);
            pad(band.cr, band.crStride, half, rows / 2, 8);
            jpeg_write_raw_data(&info, planes, 16);
        }
        jpeg_finish_compress(&info);
        return true;
    }

    jpeg_compress_struct info{};
    Failure failure{};
    bool made = false;

private:
    static bool create(jpeg_compress_struct& info, Failure& failure) {
        if (setjmp(failure.jump)) return false;
        jpeg_create_compress(&info);
        return true;
    }
};

JpegEncoder::JpegEncoder(std::optional<VectorPath> path) : handle_(tjInitCompress()), scaler_(path) {}

void JpegEncoder::reserveOutput(int width, int height) {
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
}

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
    reserveOutput(width, height);
    // J420 is JPEG's own YCbCr: BT.601 over the full byte, as libjpeg-turbo converts BGRX itself.
    // TurboJPEG's planes of odd sizes read a sample past each row, so those keep its own entry.
    if (width % 2 == 0 && height % 2 == 0) {
        if (!planeCompressor_) planeCompressor_ = std::make_unique<Planes>();
        scaler_.setSource(plane, YuvScaler::Range::full);
        const YuvPlanes band = Planes::band(planes_, width, height);
        unsigned char* jpeg = output_;
        unsigned long size = outputCapacity_;
        bool made = false;
        try {
            made = planeCompressor_->compress(scaler_, band, std::clamp(quality, 1, 100), &jpeg, &size);
        } catch (...) {
            // Stopped between its calls: the compressor starts afresh next time.
            planeCompressor_.reset();
            throw;
        }
        if (!made || size == 0) {
            if (jpeg != output_) std::free(jpeg);
            throw ImagingError(ImagingError::Kind::encodingFailed, "libjpeg could not encode the planes.");
        }
        std::vector<std::uint8_t> file(jpeg, jpeg + size);
        if (jpeg != output_) std::free(jpeg);
        return file;
    }
    const YuvPlanes file = YuvPlanes::in(planes_, width, height);
    scaler_.convert(plane, YuvScaler::Range::full, file);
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
