#pragma once

#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace phonesim {

struct ScreenFrame;

// One encoded picture: its NAL units without start codes, in decoding order.
struct EncodedPicture {
  std::vector<std::vector<std::uint8_t>> nalUnits;
  bool key = false;  // an IDR picture, preceded by VPS, SPS and PPS in nalUnits
};

// HEVC through libavcodec's libx265 for a live display stream, as a phone sends its screen: no
// B-frames and no look-ahead, so each frame comes out as it goes in; an IDR picture (with its
// parameter sets) first and then only on request, never on a timer: a key picture of a large
// screen costs many times a P picture and delays the frames behind it, and the receiver asks
// for one when it loses a picture. The picture is the frame's size rounded down to even sides
// (4:2:0 needs them). Not thread-safe: one thread encodes.
class HevcEncoder {
 public:
  // Throws std::runtime_error when the encoder cannot be opened.
  HevcEncoder(int width, int height, int fps);
  ~HevcEncoder();
  HevcEncoder(const HevcEncoder&) = delete;
  HevcEncoder& operator=(const HevcEncoder&) = delete;

  // The picture size a frame of that size is encoded at.
  static int evenSide(int side) { return side & ~1; }
  int width() const { return width_; }
  int height() const { return height_; }

  // pts: 90 kHz ticks, increasing from frame to frame. The frame must be at least the
  // encoder's size. Throws std::runtime_error when encoding fails.
  EncodedPicture encode(const ScreenFrame& frame, std::int64_t pts, bool forceKey);

 private:
  void release();

  int width_;
  int height_;
  AVCodecContext* context_ = nullptr;
  AVFrame* picture_ = nullptr;
  AVPacket* packet_ = nullptr;
};

// Splits an Annex B byte stream at its start codes (00 00 01, or 00 00 00 01) into NAL units.
std::vector<std::vector<std::uint8_t>> splitAnnexB(const std::uint8_t* data, std::size_t size);

}  // namespace phonesim
