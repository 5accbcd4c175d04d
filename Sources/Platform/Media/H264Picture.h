#pragma once

#include "PixelBuffer.h"

struct AVFrame;

namespace tessaray {

// A picture in the H.264 encoder's own format: 4:2:0 planes in BT.601 limited range (libyuv's
// I420, as the stream is tagged), of even sides. Converting a capture frame into one is separate
// from compressing it, so the next frame can be converted on another thread while the encoder
// works on this one. The encoder takes a picture by reference and copies it into its own frames
// before compress() returns; one thread at a time uses a picture.
class H264Picture {
public:
    // Planes of width × height rounded down to even sides, at least 2 × 2. Throws std::bad_alloc.
    H264Picture(int width, int height);
    ~H264Picture();
    H264Picture(const H264Picture&) = delete;
    H264Picture& operator=(const H264Picture&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // Converts the frame's top-left width() × height() pixels; false for a frame smaller than that
    // or not BGRA.
    bool convert(const PixelBuffer& frame);

private:
    friend class H264Compressor;

    int width_;
    int height_;
    AVFrame* frame_ = nullptr;
};

}  // namespace tessaray
