#include "TessarayApp/CaptureStudio/HevcMovieWriter.h"

#include "Platform/Imaging/ImagingError.h"
#include "TessarayApp/CaptureStudio/CaptureStudioError.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sched.h>
#include <string>

namespace tessaray {

namespace {

constexpr std::int64_t firstFrameTicks = HevcMovieWriter::timescale / 60;
// A key frame at least this often on the movie's clock, each starting a fragment: what a kill or a
// full disk takes is at most the last stretch of this length.
constexpr std::int64_t fragmentTicks = HevcMovieWriter::timescale;

// Runs `work`, adding the time it took to `stage`.
template <typename Work>
decltype(auto) timed(std::chrono::nanoseconds& stage, Work&& work) {
    struct Adding {
        std::chrono::nanoseconds& stage;
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        ~Adding() { stage += std::chrono::steady_clock::now() - start; }
    } adding{stage};
    return work();
}

int evenSide(int side) { return std::max(2, side & ~1); }

// Black in limited-range 4:2:0.
void fillBlack(AVFrame* picture) {
    for (int y = 0; y < picture->height; ++y) std::memset(picture->data[0] + y * picture->linesize[0], 16, picture->width);
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < picture->height / 2; ++y)
            std::memset(picture->data[plane] + y * picture->linesize[plane], 128, picture->width / 2);
    }
}

}  // namespace

// x265 sizes its frame threads by every processor of the machine, not by those this process may
// run on: pinned to two of eight it would run eleven threads on two. Its threads stay on those
// processors (Platform/Media/X265ThreadPlacement.cpp). No thread pool: x265's pool workers lower
// their own priority (nice 10), and beside a busy program they got a tenth of its share, so a
// loaded machine left the recording at a few pictures a second; each frame thread encodes its
// picture itself, at the process's priority.
std::string HevcMovieWriter::x265Parameters() {
    const int cores = availableCores();
    const int frameThreads = std::min(cores + 1, 6);
    return "log-level=error:info=0:bframes=0:pools=none:frame-threads=" + std::to_string(frameThreads);
}

int HevcMovieWriter::availableCores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
    return std::max(1, CPU_COUNT(&cores));
}

std::pair<int, int> HevcMovieWriter::sustainableSize(int width, int height, const Speed& speed) {
    const double pixels = static_cast<double>(width) * height;
    const double picture = 1 / (60 * headroom);
    const double perPixel = std::max(speed.secondsPerPixel, 1e-15);
    const double budget = std::max((picture - speed.secondsPerPicture) / perPixel, pixels / 16);
    if (pixels <= budget) return {width, height};
    const double scale = std::sqrt(budget / pixels);
    return {evenSide(static_cast<int>(width * scale)), evenSide(static_cast<int>(height * scale))};
}

void HevcMovieWriter::setEncoderOptions(AVCodecContext* encoder, int width, int height) {
    encoder->width = width;
    encoder->height = height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = AVRational{1, timescale};
    encoder->framerate = AVRational{60, 1};
    // What convert() writes: BT.601 in limited range, as libyuv converts the capture's sRGB.
    encoder->color_range = AVCOL_RANGE_MPEG;
    encoder->colorspace = AVCOL_SPC_SMPTE170M;
    encoder->color_primaries = AVCOL_PRI_SMPTE170M;
    encoder->color_trc = AVCOL_TRC_SMPTE170M;
    av_opt_set(encoder->priv_data, "preset", "ultrafast", 0);
    // A key frame asked for is an IDR picture, which a fragment can start with.
    av_opt_set_int(encoder->priv_data, "forced-idr", 1, 0);
    // No B-frames: pictures leave in the order they came, each lasting until the next.
    av_opt_set(encoder->priv_data, "x265-params", x265Parameters().c_str(), 0);
}

HevcMovieWriter::Placement HevcMovieWriter::placement(int width, int height, int outputWidth, int outputHeight) {
    if (width == outputWidth && height == outputHeight) return {0, 0, width, height};
    const double scale = std::min(static_cast<double>(outputWidth) / width, static_cast<double>(outputHeight) / height);
    const int fittedWidth = std::min(outputWidth, evenSide(static_cast<int>(std::lround(width * scale))));
    const int fittedHeight = std::min(outputHeight, evenSide(static_cast<int>(std::lround(height * scale))));
    return {((outputWidth - fittedWidth) / 2) & ~1, ((outputHeight - fittedHeight) / 2) & ~1, fittedWidth, fittedHeight};
}

HevcMovieWriter::HevcMovieWriter(const std::filesystem::path& file, int width, int height)
    : file_(file), width_(evenSide(width)), height_(evenSide(height)), conversion_(std::min(2 * availableCores(), 8)) {
    try {
        int result = avformat_alloc_output_context2(&format_, nullptr, "mov", file.c_str());
        if (result < 0 || !format_) throw CaptureStudioError::cannotCreateWriter(avErrorText(result));
        result = avio_open(&format_->pb, file.c_str(), AVIO_FLAG_WRITE);
        if (result < 0) throw CaptureStudioError::cannotCreateWriter(avErrorText(result));

        const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
        if (!codec) throw CaptureStudioError::cannotAddInput();
        encoder_ = avcodec_alloc_context3(codec);
        for (AVFrame*& picture : pictures_) picture = av_frame_alloc();
        packet_ = av_packet_alloc();
        held_ = av_packet_alloc();
        if (!encoder_ || !pictures_[0] || !pictures_[1] || !packet_ || !held_) throw CaptureStudioError::cannotAddInput();
        setEncoderOptions(encoder_, width_, height_);
        // 'hvc1' keeps the parameter sets in the sample description only.
        if (format_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(encoder_, codec, nullptr) < 0) throw CaptureStudioError::cannotAddInput();

        stream_ = avformat_new_stream(format_, nullptr);
        if (!stream_ || avcodec_parameters_from_context(stream_->codecpar, encoder_) < 0)
            throw CaptureStudioError::cannotAddInput();
        stream_->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
        stream_->time_base = encoder_->time_base;

        for (AVFrame* picture : pictures_) {
            picture->format = AV_PIX_FMT_YUV420P;
            picture->width = width_;
            picture->height = height_;
            if (av_frame_get_buffer(picture, 0) < 0) throw CaptureStudioError::cannotAddInput();
        }

        // A fragmented movie: the index (an empty one) comes first and each fragment carries its
        // own, so the file plays up to its last complete fragment whatever stops the recording.
        AVDictionary* options = nullptr;
        av_dict_set(&options, "movflags", "empty_moov+frag_custom", 0);
        result = avformat_write_header(format_, &options);
        av_dict_free(&options);
        if (result < 0) throw CaptureStudioError::cannotStart();
        avio_flush(format_->pb);
        if (format_->pb->error < 0) throw CaptureStudioError::cannotStart();
        headerBytes_ = committedBytes_ = avio_tell(format_->pb);
    } catch (...) {
        release();
        throw;
    }
}

HevcMovieWriter::~HevcMovieWriter() { release(); }

void HevcMovieWriter::release() {
    av_packet_free(&packet_);
    av_packet_free(&held_);
    for (AVFrame*& picture : pictures_) av_frame_free(&picture);
    avcodec_free_context(&encoder_);
    if (format_) {
        avio_closep(&format_->pb);
        avformat_free_context(format_);
        format_ = nullptr;
    }
}

bool HevcMovieWriter::append(const PixelBuffer& frame, std::uint64_t captureTimeNs) {
    if (finished_ || !frame) return false;
    if (lastPts_ < 0) firstCaptureNs_ = captureTimeNs;
    if (captureTimeNs < firstCaptureNs_) return false;
    const std::int64_t pts = av_rescale(static_cast<std::int64_t>(captureTimeNs - firstCaptureNs_), timescale, 1'000'000'000);
    if (pts <= lastPts_) return false;
    lastPts_ = pts;
    const bool key = lastKeyPts_ < 0 || pts - lastKeyPts_ >= fragmentTicks;
    if (key) lastKeyPts_ = pts;
    salvagingOnFailure([&] {
        const int index = waiting_ ? 1 - waiting_->index : 0;
        timed(stages_.converting, [&] { startConversion(frame, pictures_[index]); });
        // The picture before goes to x265 while this one is converted.
        try {
            sendWaiting();
        } catch (...) {
            // The conversion still reads the frame and writes the picture; the encoder's failure is
            // the one told.
            try {
                conversion_.wait();
            } catch (const ImagingError&) {
            }
            throw;
        }
        timed(stages_.converting, [&] { waitForConversion(); });
        waiting_ = Waiting{index, pts, key};
    });
    return true;
}

void HevcMovieWriter::sendWaiting() {
    if (!waiting_) return;
    AVFrame* picture = pictures_[waiting_->index];
    picture->pts = waiting_->pts;
    picture->pict_type = waiting_->key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    waiting_.reset();
    send(picture);
}

void HevcMovieWriter::salvagingOnFailure(const std::function<void()>& work) {
    try {
        work();
    } catch (const CaptureStudioError&) {
        finished_ = true;
        salvage();
        throw;
    }
}

void HevcMovieWriter::salvage() {
    if (format_) avio_closep(&format_->pb);
    // What the failed write left after the last complete fragment would make the end of the file
    // unreadable; without any fragment there is no movie to keep.
    std::error_code ignored;
    if (committedBytes_ > headerBytes_) {
        std::filesystem::resize_file(file_, static_cast<std::uintmax_t>(committedBytes_), ignored);
    } else {
        std::filesystem::remove(file_, ignored);
    }
}

void HevcMovieWriter::writeFragment() {
    // frag_custom: a null packet ends the fragment.
    int result = av_write_frame(format_, nullptr);
    if (result < 0) throw CaptureStudioError::writeFailed(avErrorText(result));
    avio_flush(format_->pb);
    if (format_->pb->error < 0) throw CaptureStudioError::writeFailed(avErrorText(format_->pb->error));
    committedBytes_ = avio_tell(format_->pb);
    pendingPackets_ = 0;
}

void HevcMovieWriter::startConversion(const PixelBuffer& frame, AVFrame* picture) {
    // x265 copies each picture it is given, so a picture sent is free again.
    if (av_frame_make_writable(picture) < 0) throw CaptureStudioError::writeFailed("the encoder's picture is busy");
    const Placement place = placement(frame.width(), frame.height(), width_, height_);
    if (place.width != width_ || place.height != height_) fillBlack(picture);
    const auto at = [&](int plane) {
        const int shift = plane == 0 ? 0 : 1;
        return picture->data[plane] + (place.y >> shift) * picture->linesize[plane] + (place.x >> shift);
    };
    // The capture's rows straight into the encoder's planes: converted once, scaled by area.
    const ImagePlane source{reinterpret_cast<const std::uint8_t*>(frame.data()), frame.width(), frame.height(),
                            frame.bytesPerRow(), ImagePlane::Layout::bgrx};
    const YuvPlanes target{at(0), picture->linesize[0], at(1), picture->linesize[1], at(2), picture->linesize[2],
                           place.width, place.height};
    try {
        conversion_.start(source, YuvScaler::Range::limited, target);
    } catch (const ImagingError& error) {
        throw CaptureStudioError::writeFailed(error.description());
    }
}

void HevcMovieWriter::waitForConversion() {
    try {
        conversion_.wait();
    } catch (const ImagingError& error) {
        throw CaptureStudioError::writeFailed(error.description());
    }
}

void HevcMovieWriter::send(const AVFrame* picture) {
    int result = timed(stages_.encoding, [&] { return avcodec_send_frame(encoder_, picture); });
    if (result < 0) throw CaptureStudioError::writeFailed("encoding failed: " + avErrorText(result));
    for (;;) {
        result = timed(stages_.encoding, [&] { return avcodec_receive_packet(encoder_, packet_); });
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
        if (result < 0) throw CaptureStudioError::writeFailed("encoding failed: " + avErrorText(result));
        // The picture before lasts until this one, which the movie's index needs to know before a
        // fragment ends: it is written now.
        if (held_->size > 0) {
            held_->duration = packet_->pts - held_->pts;
            timed(stages_.writing, [&] { writeHeld(); });
        }
        if ((packet_->flags & AV_PKT_FLAG_KEY) && pendingPackets_ > 0) timed(stages_.writing, [&] { writeFragment(); });
        av_packet_move_ref(held_, packet_);
    }
}

void HevcMovieWriter::writeHeld() {
    lastWrittenPts_ = held_->pts;
    av_packet_rescale_ts(held_, encoder_->time_base, stream_->time_base);
    held_->stream_index = stream_->index;
    const int result = av_write_frame(format_, held_);
    av_packet_unref(held_);
    if (result < 0) throw CaptureStudioError::writeFailed(avErrorText(result));
    ++pendingPackets_;
}

void HevcMovieWriter::finish() {
    if (finished_) return;
    salvagingOnFailure([this] {
        finished_ = true;
        sendWaiting();
        send(nullptr);
        if (held_->size > 0) {
            // The last picture lasts as long as the gap before it (1/60 s when it is the only one).
            held_->duration = lastWrittenPts_ < 0 ? firstFrameTicks : held_->pts - lastWrittenPts_;
            timed(stages_.writing, [&] { writeHeld(); });
        }
        if (pendingPackets_ > 0) timed(stages_.writing, [&] { writeFragment(); });
        int result = timed(stages_.writing, [&] { return av_write_trailer(format_); });
        if (result < 0) throw CaptureStudioError::writeFailed(avErrorText(result));
        if (format_->pb->error < 0) throw CaptureStudioError::writeFailed(avErrorText(format_->pb->error));
        result = timed(stages_.writing, [&] { return avio_closep(&format_->pb); });
        if (result < 0) throw CaptureStudioError::writeFailed(avErrorText(result));
    });
}

}  // namespace tessaray
