#pragma once

#include <QImage>
#include <cstdint>

#include "FrameStamp.h"

namespace phonesim {

// One drawn screen of the phone. Immutable once the feed has published it, so any thread may
// read it for as long as it holds the pointer.
struct ScreenFrame {
  // Opaque 32-bit pixels, bytes B, G, R, 0xFF: BGRA for every reader. Qt paints this format
  // several times faster than Format_ARGB32, which it converts from premultiplied on each
  // operation.
  static constexpr QImage::Format format = QImage::Format_RGB32;

  FrameStamp stamp;  // frame number (from 1, one per drawn frame) and CLOCK_MONOTONIC_RAW ns
  QImage image;      // in format

  int width() const { return image.width(); }
  int height() const { return image.height(); }
  int stride() const { return static_cast<int>(image.bytesPerLine()); }
  const std::uint8_t* bgra() const { return image.constBits(); }
};

}  // namespace phonesim
