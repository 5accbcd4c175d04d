/*
 * Turns Annex B access units into BGRA pictures on a thread of its own. decode() queues a unit
 * under lock_ and wakes run(), which feeds units to FFmpeg in order, drains the pictures that come
 * out and hands converted ones to emit_. The queue and stopping_ are shared under lock_, while the
 * codec state belongs to the decoder thread once the constructor has started it. close() drops
 * what is queued and joins that thread, so run() makes no callback after close() returns.
 */
#include "hevc_decoder.h"

#include <pthread.h>

#include <cstring>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace tessaray_engine::device_services {

namespace {

constexpr std::uint8_t startCode[] = {0, 0, 0, 1};

// FFmpeg reads extradata that opens with a start code as Annex B, so each parameter set gets one
// in front.
void appendAnnexB(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& nal) {
  out.insert(out.end(), std::begin(startCode), std::end(startCode));
  out.insert(out.end(), nal.begin(), nal.end());
}

std::string ffmpegText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

// The decoder's picture in BGRA: rows aligned for swscale's vector code, reused while the size
// stays, so that decoding allocates nothing per picture.
class BgraPicture final : public PixelBuffer {
 public:
  // The memory comes from av_malloc and has to go back through av_free, which accepts null.
  ~BgraPicture() override { av_free(pixels_); }

  std::uint8_t* prepare(int width, int height) {
    if (width != width_ || height != height_) {
      av_free(pixels_);
      width_ = width;
      height_ = height;
      // Rounds the row up to a multiple of 64 bytes: a width of 1170 needs 4680 bytes and gets
      // 4736.
      bytesPerRow_ = (static_cast<std::size_t>(width) * 4 + 63) / 64 * 64;
      pixels_ = static_cast<std::uint8_t*>(av_malloc(bytesPerRow_ * static_cast<std::size_t>(height)));
      // Forgetting the size makes the next call allocate again instead of taking the null buffer
      // for a match.
      if (pixels_ == nullptr) width_ = height_ = 0;
    }
    return pixels_;
  }

  // There is nothing to map, so locking cannot fail; it only opens baseAddress() to the reader.
  int lockBaseAddress(bool) override {
    locked_ = true;
    return 0;
  }
  void unlockBaseAddress() override { locked_ = false; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  std::size_t bytesPerRow() const override { return bytesPerRow_; }
  const std::uint8_t* baseAddress() const override { return locked_ ? pixels_ : nullptr; }

 private:
  std::uint8_t* pixels_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  std::size_t bytesPerRow_ = 0;
  bool locked_ = false;
};

}  // namespace

// The free functions accept null, so when the decoder's constructor throws halfway, destroying
// codec_ still releases whatever was allocated by then.
struct HevcDecoder::Codec {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scaler = nullptr;
  BgraPicture picture;

  ~Codec() {
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }

  // False when the picture could not be converted.
  bool convert() {
    const int width = frame->width;
    const int height = frame->height;
    // The cached context is reused while size and format stay the same and replaced when they
    // change. Source and destination sizes are equal, so the picture itself is not resized.
    scaler = sws_getCachedContext(scaler, width, height, static_cast<AVPixelFormat>(frame->format), width, height,
                                  AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    std::uint8_t* pixels = picture.prepare(width, height);
    if (scaler == nullptr || pixels == nullptr) return false;
    // The stream's own colour description picks the matrix: BT.709 when the frame says so, the
    // default otherwise. These details are set again for each picture because the context may be
    // new. The output is full range, with brightness 0 and with contrast and saturation at 1.0 in
    // 16.16 fixed point.
    const int* coefficients = sws_getCoefficients(frame->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT);
    const int fullRange = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    sws_setColorspaceDetails(scaler, coefficients, fullRange, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                             1 << 16);
    std::uint8_t* planes[4] = {pixels, nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(picture.bytesPerRow()), 0, 0, 0};
    // sws_scale answers the number of rows written, so anything short of the full height counts as
    // a failure.
    return sws_scale(scaler, frame->data, frame->linesize, 0, height, planes, strides) == height;
  }
};

HevcDecoder::HevcDecoder(const ParameterSets& parameters, PixelBufferEmitter emit, DecodeErrorHandler onError)
    : codec_(std::make_unique<Codec>()), emit_(std::move(emit)), onError_(std::move(onError)) {
  // The log level is global to the process; the static sets it once, however many decoders are
  // made.
  static const bool quiet = [] {
    // Missing references are reported through decode errors; FFmpeg's own lines would only
    // repeat them on standard error.
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  const AVCodec* hevc = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (hevc == nullptr) throw std::runtime_error("no HEVC decoder");
  codec_->context = avcodec_alloc_context3(hevc);
  codec_->packet = av_packet_alloc();
  codec_->frame = av_frame_alloc();
  if (codec_->context == nullptr || codec_->packet == nullptr || codec_->frame == nullptr) {
    throw std::runtime_error("HEVC decoder: out of memory");
  }
  std::vector<std::uint8_t> extradata;
  appendAnnexB(extradata, parameters.vps);
  appendAnnexB(extradata, parameters.sps);
  appendAnnexB(extradata, parameters.pps);
  // FFmpeg may read past the end of extradata, so the padding must exist and be zero. The context
  // frees this block itself, which is why it has to come from FFmpeg's allocator.
  codec_->context->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (codec_->context->extradata == nullptr) throw std::runtime_error("HEVC decoder: out of memory");
  std::memcpy(codec_->context->extradata, extradata.data(), extradata.size());
  codec_->context->extradata_size = static_cast<int>(extradata.size());
  // One picture in, one picture out: frame threads would hold pictures back.
  codec_->context->thread_count = 1;
  codec_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  const int opened = avcodec_open2(codec_->context, hevc, nullptr);
  if (opened < 0) throw std::runtime_error("HEVC decoder refused the parameter sets: " + ffmpegText(opened));
  // Started last: run() uses the opened context at once, and a throw further up leaves no thread
  // to join.
  thread_ = std::thread([this] { run(); });
}

HevcDecoder::~HevcDecoder() { close(); }

void HevcDecoder::decode(std::vector<std::uint8_t> annexB) {
  bool refused = false;
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    // With 32 units waiting the next is refused, and the queued ones stay because later pictures
    // may refer to them.
    if (queue_.size() >= queueBound) {
      refused = true;
    } else {
      queue_.push_back(std::move(annexB));
    }
  }
  // Reported after lock_ is released, so a slow handler does not keep the decoder thread from
  // taking its next unit.
  if (refused) {
    if (onError_) onError_();
    return;
  }
  wake_.notify_one();
}

// stopping_ is set under the lock so that run() cannot miss it between testing its condition and
// going to sleep. A second call finds nothing to join. It must not be called from a callback on
// the decoder thread, which would then be joining itself.
void HevcDecoder::close() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void HevcDecoder::run() {
  pthread_setname_np(pthread_self(), "hevc-decoder");
  Codec& codec = *codec_;
  // Pictures in a row decoded as references only.
  std::size_t passedOver = 0;
  for (;;) {
    std::vector<std::uint8_t> unit;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      unit = std::move(queue_.front());
      queue_.pop_front();
    }
    // The packet is allocated by FFmpeg with the padding its readers need, which the queued vector
    // lacks.
    bool failed = av_new_packet(codec.packet, static_cast<int>(unit.size())) < 0;
    if (!failed) {
      std::memcpy(codec.packet->data, unit.data(), unit.size());
      failed = avcodec_send_packet(codec.context, codec.packet) < 0;
      av_packet_unref(codec.packet);
    }
    // One unit may yield no picture or several. Draining until EAGAIN leaves the decoder ready to
    // accept the next packet.
    while (!failed) {
      const int received = avcodec_receive_frame(codec.context, codec.frame);
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
      if (received < 0) {
        failed = true;
        break;
      }
      // FFmpeg can return a picture despite errors in it; such a picture is reported as a failure
      // and not shown.
      const bool damaged = codec.frame->decode_error_flags != 0 || (codec.frame->flags & AV_FRAME_FLAG_CORRUPT) != 0;
      // A picture with a newer unit waiting behind it is only decoded, as a reference: its
      // conversion and hand-on would show a stale picture and let the delay grow by a picture's
      // cost each time the stream outruns the decoder. A stream that outruns it for good still
      // shows every few pictures, or nothing would ever be shown.
      bool superseded = false;
      {
        std::lock_guard guard(lock_);
        superseded = !queue_.empty();
      }
      if (damaged) {
        // Under a lasting backlog three pictures raise passedOver to 3, then the fourth is
        // converted and resets it, so one in four is shown.
        failed = true;
      } else if (superseded && passedOver < maxPassedOver) {
        ++passedOver;
      } else {
        passedOver = 0;
        if (!codec.convert()) {
          failed = true;
        } else if (emit_) {
          emit_(codec.picture);
        }
      }
      av_frame_unref(codec.frame);
    }
    // However the unit failed, it is reported once, and the loop goes on with the next.
    if (failed && onError_) onError_();
  }
}

VideoDecoderFactory HevcDecoder::factory() {
  return [](const ParameterSets& parameters, PixelBufferEmitter emit, DecodeErrorHandler onError) {
    return std::unique_ptr<VideoDecoder>(std::make_unique<HevcDecoder>(parameters, std::move(emit), std::move(onError)));
  };
}

}  // namespace tessaray_engine::device_services
