/*
 * Runs the H.264 compressor end to end and judges its output with a separate decoder, so that
 * colours and tags are checked as a player would see them. A pixel buffer is converted to an
 * H264Picture, compressed, rewritten as an Annex-B stream and decoded by libavcodec, whose picture
 * is compared with values computed from the source colours. The remaining test checks that wrong
 * sizes and formats are refused at the step that first meets them.
 */
#include "Platform/Media/H264Compressor.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace tessaray {
namespace {

// Members stand in the byte order of a BGRA pixel, so an initializer reads blue, green, red: {0,
// 0, 255} is pure red.
struct Colour {
    std::uint8_t b, g, r;
};

// The BT.601 limited-range value of a colour that the stream's tags promise.
struct Video {
    double y, cb, cr;
};
// Luma runs from 16 to 235 and chroma is centred on 128. White sums its luma weights to 219,
// giving y 235, and its chroma weights cancel to 128. Pure red gives y 81.5, cb 90.2 and cr 240.
Video bt601(Colour c) {
    const double r = c.r, g = c.g, b = c.b;
    return {16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255, 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255,
            128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255};
}

// Decodes Annex-B access units with libavcodec's H.264 decoder.
class Decoder {
public:
    Decoder()
        : context_(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264))), frame_(av_frame_alloc()),
          packet_(av_packet_alloc()) {
        if (!context_ || avcodec_open2(context_, context_->codec, nullptr) < 0) throw std::runtime_error("no decoder");
    }
    ~Decoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }
    // The decoded picture of one access unit, or null.
    const AVFrame* decode(const std::string& annexB) {
        // libavcodec may read past the end of the data, so the copy carries the zeroed padding it
        // demands; the packet size below leaves that padding out.
        std::vector<std::uint8_t> bytes(annexB.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(bytes.data(), annexB.data(), annexB.size());
        // The packet only points at this local vector and holds no reference-counted buffer, so
        // libavcodec copies the data while sending and the vector may go at return.
        packet_->data = bytes.data();
        packet_->size = static_cast<int>(annexB.size());
        if (avcodec_send_packet(context_, packet_) < 0) return nullptr;
        // The frame belongs to the decoder and is reused: a returned pointer holds its picture
        // only until the next decode or the decoder's end. Null also covers a decoder that wants
        // more input first.
        return avcodec_receive_frame(context_, frame_) == 0 ? frame_ : nullptr;
    }

private:
    AVCodecContext* context_;
    AVFrame* frame_;
    AVPacket* packet_;
};

// Parameter sets go first, since a decoder needs them before any slice. Each unit in the sample's
// data has a four-byte big-endian length, which is replaced by a start code: 00 00 00 05 and five
// bytes become 00 00 00 01 and the same five, and the position moves on by 9.
std::string annexB(const H264CompressedSample& sample) {
    std::string out;
    // The explicit length is needed because the literal begins with a zero byte, where a plain C
    // string would end.
    const std::string startCode("\0\0\0\1", 4);
    for (const auto& set : sample.parameterSets) out += startCode + set;
    for (std::size_t at = 0; at + 4 <= sample.data.size();) {
        // Going through uint8_t keeps bytes of 0x80 and above from being sign-extended into the
        // length.
        const std::size_t length = (std::size_t(std::uint8_t(sample.data[at])) << 24) |
                                   (std::size_t(std::uint8_t(sample.data[at + 1])) << 16) |
                                   (std::size_t(std::uint8_t(sample.data[at + 2])) << 8) | std::uint8_t(sample.data[at + 3]);
        out += startCode + sample.data.substr(at + 4, length);
        at += 4 + length;
    }
    return out;
}

// The stream says BT.601 in limited range, and its pixels are that: a browser that follows the
// tags shows the capture's colours.
TEST(H264Compressor, ColoursAreBT601LimitedRangeAsTagged) {
    const Colour colours[] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 0, 0}, {255, 255, 255}, {20, 13, 13}, {120, 160, 225}};
    const int bands = static_cast<int>(std::size(colours));
    const int width = 96, height = 32 * bands;
    // Rows padded past the picture, as the capture's are.
    const PixelBuffer::Geometry geometry{width, height, static_cast<std::size_t>(width) * 4 + 64, PixelBuffer::formatBGRA};
    // The filler also stays in the 64 padding bytes of each row. A conversion that took rows as
    // 384 bytes instead of 448 would read it as pixels and shift the bands.
    std::vector<std::uint8_t> bytes(geometry.planeBytes(), 0x77);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = bytes.data() + static_cast<std::size_t>(y) * geometry.bytesPerRow + static_cast<std::size_t>(x) * 4;
            const Colour c = colours[y / 32];
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 255;
        }
    }
    const auto frame = PixelBuffer::copyOf(bytes.data(), geometry);
    ASSERT_TRUE(frame);
    auto opened = H264Compressor::open({.width = width, .height = height});
    ASSERT_TRUE(opened.compressor) << opened.status;
    Decoder decoder;
    const AVFrame* picture = nullptr;
    H264Picture converted(width, height);
    // A few frames of the same picture: the encoder settles its quality.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(converted.convert(*frame));
        const auto sample = opened.compressor->compress(converted, i, i == 0);
        ASSERT_TRUE(sample);
        picture = decoder.decode(annexB(*sample));
    }
    ASSERT_NE(picture, nullptr);
    // AVCOL_RANGE_MPEG is libavutil's name for limited range, and AVCOL_SPC_SMPTE170M stands for
    // the BT.601 matrix.
    EXPECT_EQ(picture->color_range, AVCOL_RANGE_MPEG);
    EXPECT_EQ(picture->colorspace, AVCOL_SPC_SMPTE170M);
    ASSERT_EQ(picture->width, width);
    ASSERT_EQ(picture->height, height);
    for (int band = 0; band < bands; ++band) {
        SCOPED_TRACE("band " + std::to_string(band));
        const Video expected = bt601(colours[band]);
        // Samples the middle of the band, away from edges where compression and chroma subsampling
        // mix neighbouring colours. Band 1 is read at luma row 48, column 48, and at chroma row
        // 24, column 24. The tolerance of 3 leaves room for rounding and coding loss.
        const int y = band * 32 + 16;
        const int x = width / 2;
        EXPECT_NEAR(picture->data[0][y * picture->linesize[0] + x], expected.y, 3);
        EXPECT_NEAR(picture->data[1][y / 2 * picture->linesize[1] + x / 2], expected.cb, 3);
        EXPECT_NEAR(picture->data[2][y / 2 * picture->linesize[2] + x / 2], expected.cr, 3);
    }
}

TEST(H264Compressor, RefusesFramesAndPicturesItCannotRead) {
    auto opened = H264Compressor::open({.width = 64, .height = 64});
    ASSERT_TRUE(opened.compressor);
    H264Picture picture(64, 64);
    const auto small = PixelBuffer::make(32, 64);
    ASSERT_TRUE(small);
    EXPECT_FALSE(picture.convert(*small)) << "smaller than the picture";
    std::vector<std::uint8_t> bytes(64 * 64);
    // This geometry is valid in itself, 64 rows of 64 bytes, so the buffer exists and the refusal
    // has to come from the conversion.
    const auto other = PixelBuffer::copyOf(bytes.data(), {64, 64, 64, fourCharCode('4', '2', '0', 'v')});
    ASSERT_TRUE(other);
    EXPECT_FALSE(picture.convert(*other)) << "not BGRA";
    H264Picture larger(64, 66);
    // The conversion must succeed here, so that the refusal below can only be the compressor's own
    // size check.
    ASSERT_TRUE(larger.convert(*PixelBuffer::make(64, 66)));
    EXPECT_FALSE(opened.compressor->compress(larger, 0, true)) << "not the session's size";
    EXPECT_FALSE(H264Compressor::open({.width = 1, .height = 64}).compressor);
}

}  // namespace
}  // namespace tessaray
