#pragma once

// The decoder the receive loop feeds: built from a stream's parameter sets, fed whole access
// units in Annex B form, emitting BGRA pictures from a thread of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "pixel_buffer.h"

namespace tessaray_engine::device_services {

struct ParameterSets {
  std::vector<std::uint8_t> vps;
  std::vector<std::uint8_t> sps;
  std::vector<std::uint8_t> pps;
};

class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  // Queues one access unit (each NAL unit behind 00 00 00 01); never blocks on decoding.
  virtual void decode(std::vector<std::uint8_t> annexB) = 0;
  // Stops the decoder's thread and waits for it; no emit or error call follows. Idempotent.
  virtual void close() = 0;
};

// Builds a decoder; throws when the parameter sets cannot open one.
using VideoDecoderFactory = std::function<std::unique_ptr<VideoDecoder>(
    const ParameterSets& parameters, PixelBufferEmitter emit, DecodeErrorHandler onError)>;

}  // namespace tessaray_engine::device_services
