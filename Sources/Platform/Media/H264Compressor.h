#pragma once

#include "H264Picture.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVPacket;

namespace tessaray {

// One compressed frame as a compression session hands it out: the sync flag, the parameter sets
// of its format description, and its NAL units, each preceded by its length as a 4-byte
// big-endian integer.
struct H264CompressedSample {
    bool notSync = false;
    // Sequence then picture parameter set; empty for frames that are not key frames.
    std::vector<std::string> parameterSets;
    std::string data;
};

// A real-time H.264 encoder of pictures of one size (H264Picture, converted from BGRA frames):
// libx264 through libavcodec, Baseline profile, no frame reordering (every frame comes out of the
// call that submits it), a requested key frame is an IDR, and the encoder writes its parameter
// sets in band before each IDR, from where they are lifted into the sample. Odd sizes lose their
// last column or row. One thread at a time.
class H264Compressor {
public:
    struct Settings {
        int width = 0;
        int height = 0;
        std::int64_t averageBitRate = 8'000'000;
        // The encoder's own key-frame interval, in frames.
        int maxKeyFrameInterval = 60;
        // Presentation times count in 1/frameRate s.
        int frameRate = 120;
    };

    // The encoder, or none with the libavcodec status code (negative) of the failure.
    struct Opened {
        std::unique_ptr<H264Compressor> compressor;
        int status = 0;
    };
    static Opened open(const Settings& settings);

    ~H264Compressor();
    H264Compressor(const H264Compressor&) = delete;
    H264Compressor& operator=(const H264Compressor&) = delete;

    // The size encoded: the settings' size rounded down to even numbers.
    int width() const { return width_; }
    int height() const { return height_; }

    // Encodes the picture, which must be of width() × height() (another is refused); none when
    // the encoder gave nothing for it. The picture is free for the next conversion on return.
    std::optional<H264CompressedSample> compress(H264Picture& picture, std::int64_t presentationTime, bool forceKeyFrame);

    // Annex-B bytes (NAL units after 3- or 4-byte start codes) as a sample: SPS and PPS into the
    // parameter sets, supplemental information dropped, every other unit length-prefixed into the
    // data, in order.
    static H264CompressedSample sampleFromAnnexB(const std::uint8_t* bytes, std::size_t size, bool keyFrame);

private:
    H264Compressor(int width, int height);
    void release();

    int width_;
    int height_;
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
};

}  // namespace tessaray
