#include "H264Picture.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <new>

namespace tessaray {

H264Picture::H264Picture(int width, int height)
    : width_(std::max(2, width & ~1)), height_(std::max(2, height & ~1)), frame_(av_frame_alloc()) {
    if (!frame_) throw std::bad_alloc();
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = width_;
    frame_->height = height_;
    if (av_frame_get_buffer(frame_, 0) < 0) {
        av_frame_free(&frame_);
        throw std::bad_alloc();
    }
}

H264Picture::~H264Picture() { av_frame_free(&frame_); }

bool H264Picture::convert(const PixelBuffer& frame) {
    if (!frame || frame.pixelFormat() != PixelBuffer::formatBGRA || frame.width() < width_ || frame.height() < height_)
        return false;
    // The encoder lets go of the planes once it has copied them; were it still to hold them, this
    // gives the picture planes of its own.
    if (av_frame_make_writable(frame_) < 0) return false;
    // libyuv's "ARGB" is B, G, R, A in memory.
    return libyuv::ARGBToI420(reinterpret_cast<const std::uint8_t*>(frame.data()), static_cast<int>(frame.bytesPerRow()),
                              frame_->data[0], frame_->linesize[0], frame_->data[1], frame_->linesize[1],
                              frame_->data[2], frame_->linesize[2], width_, height_) == 0;
}

}  // namespace tessaray
