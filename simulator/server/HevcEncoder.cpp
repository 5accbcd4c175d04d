#include "HevcEncoder.h"

#include <libyuv/convert.h>
#include <sched.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <stdexcept>
#include <string>

#include "ScreenFrame.h"

namespace phonesim {
namespace {

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// x265 sizes its pool by every processor of the machine; a phone's encoder has its own few, of
// those the program was given, and its threads stay on them (Platform/Media/X265ThreadPlacement).
int usableProcessors() {
  cpu_set_t processors;
  CPU_ZERO(&processors);
  if (sched_getaffinity(0, sizeof processors, &processors) != 0) return 1;
  return std::clamp(CPU_COUNT(&processors), 1, 4);
}

}  // namespace

std::vector<std::vector<std::uint8_t>> splitAnnexB(const std::uint8_t* data, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> units;
  std::size_t i = 0;
  std::size_t start = SIZE_MAX;  // first byte of the unit being read
  const auto finish = [&](std::size_t end) {
    // Zero bytes before a start code belong to it, not to the unit.
    while (end > start && data[end - 1] == 0) --end;
    if (end > start) units.emplace_back(data + start, data + end);
  };
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) finish(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX) finish(size);
  return units;
}

HevcEncoder::HevcEncoder(int width, int height, int fps)
    : width_(evenSide(width)), height_(evenSide(height)) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
  if (codec == nullptr) throw std::runtime_error("libavcodec has no libx265 encoder");
  context_ = avcodec_alloc_context3(codec);
  picture_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (context_ == nullptr || picture_ == nullptr || packet_ == nullptr) {
    release();
    throw std::runtime_error("out of memory for the encoder");
  }
  context_->width = width_;
  context_->height = height_;
  context_->pix_fmt = AV_PIX_FMT_YUV420P;
  context_->time_base = AVRational{1, 90000};
  context_->framerate = AVRational{fps, 1};
  context_->max_b_frames = 0;
  av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
  av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
  // A requested key frame is an IDR, so that a receiver may start from it.
  av_opt_set(context_->priv_data, "forced-idr", "1", 0);
  // Parameter sets before every IDR; closed GOPs so every key frame is an IDR; one key frame at
  // the start (keyint -1) and no scene cuts, so the others come only on request; no version SEI.
  // One frame thread, as a frame in flight in another would add a frame of delay; the rows of
  // a picture run in parallel on a pool of the processors this process may use. No deblocking:
  // a screen's sharp edges gain little from it, and every picture pays for it. No adaptive
  // quantisation: text keeps one quantiser with the flat areas around it, and the analysis it
  // needs took a quarter of a still screen's P picture at full size. (libavcodec reads these as
  // key=value pairs: a bare flag would swallow the setting after it.)
  const std::string parameters = "log-level=error:repeat-headers=1:open-gop=0:keyint=-1:scenecut=0:bframes=0:"
                                 "no-deblock=1:aq-mode=0:info=0:frame-threads=1:pools=" +
                                 std::to_string(usableProcessors());
  av_opt_set(context_->priv_data, "x265-params", parameters.c_str(), 0);
  int result = avcodec_open2(context_, codec, nullptr);
  if (result < 0) {
    release();
    throw std::runtime_error("cannot open the HEVC encoder: " + avError(result));
  }
  picture_->format = AV_PIX_FMT_YUV420P;
  picture_->width = width_;
  picture_->height = height_;
  result = av_frame_get_buffer(picture_, 0);
  if (result < 0) {
    release();
    throw std::runtime_error("cannot set up the encoder's picture");
  }
}

HevcEncoder::~HevcEncoder() { release(); }

void HevcEncoder::release() {
  av_packet_free(&packet_);
  av_frame_free(&picture_);
  avcodec_free_context(&context_);
}

EncodedPicture HevcEncoder::encode(const ScreenFrame& frame, std::int64_t pts, bool forceKey) {
  if (frame.width() < width_ || frame.height() < height_) {
    throw std::runtime_error("the frame is smaller than the encoder's picture");
  }
  int result = av_frame_make_writable(picture_);
  if (result < 0) throw std::runtime_error("the encoder's picture is busy: " + avError(result));
  // BT.601 limited range, as the decoder reads an untagged stream; libyuv's SIMD rows take a few
  // milliseconds where libswscale took twenty at full size.
  libyuv::ARGBToI420(frame.bgra(), frame.stride(), picture_->data[0], picture_->linesize[0], picture_->data[1],
                     picture_->linesize[1], picture_->data[2], picture_->linesize[2], width_, height_);
  picture_->pts = pts;
  picture_->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  result = avcodec_send_frame(context_, picture_);
  if (result < 0) throw std::runtime_error("encoding failed: " + avError(result));
  EncodedPicture encoded;
  for (;;) {
    result = avcodec_receive_packet(context_, packet_);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
    if (result < 0) throw std::runtime_error("encoding failed: " + avError(result));
    auto units = splitAnnexB(packet_->data, static_cast<std::size_t>(packet_->size));
    for (auto& unit : units) encoded.nalUnits.push_back(std::move(unit));
    if (packet_->flags & AV_PKT_FLAG_KEY) encoded.key = true;
    av_packet_unref(packet_);
  }
  return encoded;
}

}  // namespace phonesim
