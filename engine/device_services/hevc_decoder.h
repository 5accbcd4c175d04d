#pragma once

// FFmpeg's HEVC decoder with libswscale to BGRA, on a thread of its own. Access units wait in a
// bounded queue; past the bound the newest is refused and reported as a decode error, since the
// pictures after it would miss it as a reference anyway. A picture decoded while a newer unit
// waits is not converted nor handed on: only the newest is shown, so a decoder that falls behind
// catches up instead of adding delay; under a backlog that lasts, every few pictures one is shown
// all the same.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "video_decoder.h"

namespace tessaray_engine::device_services {

class HevcDecoder final : public VideoDecoder {
 public:
  static constexpr std::size_t queueBound = 32;
  // At most this many pictures in a row are decoded without being handed on.
  static constexpr std::size_t maxPassedOver = 3;

  // Throws std::runtime_error when FFmpeg has no HEVC decoder or refuses the parameter sets.
  HevcDecoder(const ParameterSets& parameters, PixelBufferEmitter emit, DecodeErrorHandler onError);
  ~HevcDecoder() override;

  void decode(std::vector<std::uint8_t> annexB) override;
  void close() override;

  static VideoDecoderFactory factory();

  struct Codec;

 private:
  void run();

  std::unique_ptr<Codec> codec_;
  PixelBufferEmitter emit_;
  DecodeErrorHandler onError_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tessaray_engine::device_services
