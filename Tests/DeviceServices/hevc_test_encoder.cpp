/*
 * Encodes flat grey pictures to HEVC and hands them back as separate NAL units, for tests that
 * need a real stream. The constructor opens the encoder and allocates one frame and one packet,
 * which encode then reuses. encode repaints the frame, sends it, drains the packets that are ready
 * and cuts them up with splitAnnexB. The presentation time counts up across calls, so one encoder
 * stands for one continuous stream.
 */
#include "hevc_test_encoder.h"

#include <cstring>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace tessaray_engine::testing {

struct HevcTestEncoder::State {
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::int64_t pts = 0;
  // The libav free functions accept null, so this also cleans up after a constructor that threw
  // halfway: state_ is already built by then and is destroyed with it.
  ~State() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
  }
};

std::vector<Bytes> splitAnnexB(const std::uint8_t* data, std::size_t size) {
  std::vector<Bytes> units;
  std::size_t i = 0;
  std::size_t start = std::string::npos;
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != std::string::npos) {
        // A four-byte start code begins with an extra zero that would otherwise stick to the unit
        // before it. In 00 00 01 42 01 00 00 00 01 the second code is found at 6 and end moves
        // back to 5, leaving 42 01.
        std::size_t end = i;
        while (end > start && data[end - 1] == 0) --end;
        units.emplace_back(data + start, data + end);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos && start < size) units.emplace_back(data + start, data + size);
  return units;
}

HevcTestEncoder::HevcTestEncoder(int width, int height, int keyInterval) : state_(std::make_unique<State>()) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
  if (codec == nullptr) throw std::runtime_error("no libx265 encoder");
  State& s = *state_;
  s.context = avcodec_alloc_context3(codec);
  s.context->width = width;
  s.context->height = height;
  s.context->pix_fmt = AV_PIX_FMT_YUV420P;
  s.context->time_base = AVRational{1, 30};
  s.context->framerate = AVRational{30, 1};
  s.context->gop_size = keyInterval;
  s.context->max_b_frames = 0;
  av_opt_set(s.context->priv_data, "preset", "ultrafast", 0);
  av_opt_set(s.context->priv_data, "tune", "zerolatency", 0);
  // Equal keyint and min-keyint with scene cuts off put key frames at exact intervals;
  // repeat-headers sends the parameter sets with them.
  const std::string params = "log-level=none:bframes=0:repeat-headers=1:keyint=" + std::to_string(keyInterval) +
                             ":min-keyint=" + std::to_string(keyInterval) + ":scenecut=0";
  av_opt_set(s.context->priv_data, "x265-params", params.c_str(), 0);
  if (avcodec_open2(s.context, codec, nullptr) < 0) throw std::runtime_error("libx265 refused");
  s.frame = av_frame_alloc();
  s.frame->format = AV_PIX_FMT_YUV420P;
  s.frame->width = width;
  s.frame->height = height;
  av_frame_get_buffer(s.frame, 0);
  s.packet = av_packet_alloc();
}

HevcTestEncoder::~HevcTestEncoder() = default;

std::vector<Bytes> HevcTestEncoder::encode(std::uint8_t luma) {
  State& s = *state_;
  // The encoder may still hold a reference to the last picture's buffer, so painting over it needs
  // a writable one.
  av_frame_make_writable(s.frame);
  for (int y = 0; y < s.context->height; ++y) {
    std::uint8_t* row = s.frame->data[0] + static_cast<std::ptrdiff_t>(y) * s.frame->linesize[0];
    std::memset(row, luma, static_cast<std::size_t>(s.context->width));
    if (y < 16) std::memset(row, 235, 16);
  }
  for (int plane = 1; plane < 3; ++plane) {
    for (int y = 0; y < s.context->height / 2; ++y) {
      std::memset(s.frame->data[plane] + static_cast<std::ptrdiff_t>(y) * s.frame->linesize[plane], 128,
                  static_cast<std::size_t>(s.context->width / 2));
    }
  }
  s.frame->pts = s.pts++;
  if (avcodec_send_frame(s.context, s.frame) < 0) throw std::runtime_error("encode failed");
  std::vector<Bytes> units;
  while (avcodec_receive_packet(s.context, s.packet) == 0) {
    std::vector<Bytes> more = splitAnnexB(s.packet->data, static_cast<std::size_t>(s.packet->size));
    units.insert(units.end(), more.begin(), more.end());
    av_packet_unref(s.packet);
  }
  return units;
}

}  // namespace tessaray_engine::testing
