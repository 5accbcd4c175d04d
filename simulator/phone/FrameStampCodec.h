#pragma once

#include <cstdint>
#include <optional>

#include "FrameStamp.h"

class QImage;

namespace phonesim {

// The frame number and time stamp as a grid of black and white blocks in the bottom-left corner,
// big enough to survive lossy video coding: 16 blocks across and 10 down, one bit per block,
// most significant first: a row of alternating blocks to find, 4 rows of the frame number,
// 4 rows of the stamp and a row of CRC-16 over both, so that a frame without a stamp (or a
// damaged one) reads as nothing rather than as a wrong number.
class FrameStampCodec {
 public:
  static constexpr int columns = 16;
  static constexpr int rows = 10;

  // Block edge in pixels for a frame size (4 to 16, from the shorter side); 0 when the frame is
  // too small for the grid.
  static int blockSize(int width, int height);

  static void draw(QImage& image, const FrameStamp& stamp);
  static std::optional<FrameStamp> read(const std::uint8_t* bgra, int width, int height, int stride);
};

}  // namespace phonesim
