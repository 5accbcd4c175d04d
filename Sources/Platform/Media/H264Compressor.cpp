#include "H264Compressor.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <mutex>

namespace tessaray {
namespace {

constexpr int nalSupplementalInformation = 6;
constexpr int nalSequenceParameterSet = 7;
constexpr int nalPictureParameterSet = 8;

void appendLength(std::string& out, std::size_t length) {
    out.push_back(static_cast<char>((length >> 24) & 0xFF));
    out.push_back(static_cast<char>((length >> 16) & 0xFF));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
}

}  // namespace

H264Compressor::H264Compressor(int width, int height) : width_(width & ~1), height_(height & ~1) {}

H264Compressor::~H264Compressor() { release(); }

void H264Compressor::release() {
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
}

H264Compressor::Opened H264Compressor::open(const Settings& settings) {
    // x264 reports every session's statistics; only errors are news.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    std::unique_ptr<H264Compressor> self(new H264Compressor(settings.width, settings.height));
    if (self->width_ < 2 || self->height_ < 2) return {nullptr, AVERROR(EINVAL)};
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return {nullptr, AVERROR_ENCODER_NOT_FOUND};
    self->context_ = avcodec_alloc_context3(codec);
    self->packet_ = av_packet_alloc();
    if (!self->context_ || !self->packet_) return {nullptr, AVERROR(ENOMEM)};
    AVCodecContext& context = *self->context_;
    context.width = self->width_;
    context.height = self->height_;
    context.pix_fmt = AV_PIX_FMT_YUV420P;
    context.time_base = AVRational{1, settings.frameRate};
    context.framerate = AVRational{settings.frameRate, 1};
    context.bit_rate = settings.averageBitRate;
    context.gop_size = settings.maxKeyFrameInterval;
    context.max_b_frames = 0;
    // H264Picture's conversion uses BT.601 in limited range; saying so in the stream keeps decoders that
    // assume BT.709 for an untagged stream (browsers do) from shifting the colours.
    context.color_range = AVCOL_RANGE_MPEG;
    context.colorspace = AVCOL_SPC_SMPTE170M;
    context.color_primaries = AVCOL_PRI_SMPTE170M;
    context.color_trc = AVCOL_TRC_SMPTE170M;
    // Threads as the machine offers (x264 counts the processors this process may run on); with
    // zero latency they work on slices of one frame, so no frame waits for another.
    context.thread_count = 0;
    av_opt_set(context.priv_data, "preset", "ultrafast", 0);
    av_opt_set(context.priv_data, "tune", "zerolatency", 0);
    av_opt_set(context.priv_data, "profile", "baseline", 0);
    av_opt_set(context.priv_data, "forced-idr", "1", 0);
    // Without a global header libavcodec has x264 repeat the parameter sets before every IDR.
    const int status = avcodec_open2(self->context_, codec, nullptr);
    if (status < 0) return {nullptr, status};
    return {std::move(self), 0};
}

std::optional<H264CompressedSample> H264Compressor::compress(H264Picture& picture, std::int64_t presentationTime,
                                                             bool forceKeyFrame) {
    if (picture.width() != width_ || picture.height() != height_) return std::nullopt;
    AVFrame* frame = picture.frame_;
    frame->pts = presentationTime;
    frame->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // libavcodec takes a reference to the planes (no copy) and x264 copies them into a frame of
    // its own; both are done with them once the frame is encoded, within this call.
    if (avcodec_send_frame(context_, frame) < 0) return std::nullopt;
    if (avcodec_receive_packet(context_, packet_) < 0) return std::nullopt;
    auto sample = sampleFromAnnexB(packet_->data, static_cast<std::size_t>(packet_->size),
                                   (packet_->flags & AV_PKT_FLAG_KEY) != 0);
    av_packet_unref(packet_);
    return sample;
}

H264CompressedSample H264Compressor::sampleFromAnnexB(const std::uint8_t* bytes, std::size_t size, bool keyFrame) {
    H264CompressedSample sample;
    sample.notSync = !keyFrame;
    const auto addUnit = [&](std::size_t begin, std::size_t end) {
        // Zero bytes before a start code belong to the start code.
        while (end > begin && bytes[end - 1] == 0) --end;
        if (end == begin) return;
        const int type = bytes[begin] & 0x1F;
        // x264's only supplemental information is its version note, which no viewer needs.
        if (type == nalSupplementalInformation) return;
        const std::string unit(reinterpret_cast<const char*>(bytes + begin), end - begin);
        if (type == nalSequenceParameterSet || type == nalPictureParameterSet) {
            if (keyFrame) sample.parameterSets.push_back(unit);
            return;
        }
        appendLength(sample.data, unit.size());
        sample.data += unit;
    };
    std::size_t unitStart = SIZE_MAX;
    std::size_t i = 0;
    while (i + 3 <= size) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            if (unitStart != SIZE_MAX) addUnit(unitStart, i);
            i += 3;
            unitStart = i;
        } else {
            ++i;
        }
    }
    if (unitStart != SIZE_MAX) addUnit(unitStart, size);
    return sample;
}

}  // namespace tessaray
