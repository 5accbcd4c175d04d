#pragma once

// Test streams: frames of one grey level (with a white square at the top left) encoded with
// libx265 through libavcodec, split into NAL units.

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaray_engine::testing {

using Bytes = std::vector<std::uint8_t>;

class HevcTestEncoder {
 public:
  // Every frame is a key frame when keyInterval is 1; parameter sets come with each key frame.
  HevcTestEncoder(int width, int height, int keyInterval = 30);
  ~HevcTestEncoder();
  HevcTestEncoder(const HevcTestEncoder&) = delete;
  HevcTestEncoder& operator=(const HevcTestEncoder&) = delete;

  // The NAL units (without start codes) of the next picture.
  std::vector<Bytes> encode(std::uint8_t luma);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The units of an Annex B byte stream.
std::vector<Bytes> splitAnnexB(const std::uint8_t* data, std::size_t size);

}  // namespace tessaray_engine::testing
