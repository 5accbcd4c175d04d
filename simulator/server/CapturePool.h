#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "PhoneRenderer.h"

namespace phonesim {

struct ScreenFrame;

// The buffers of one capture session in one shared-memory file (a sealed memfd the client maps
// once, and only for reading): `count` buffers of `bufferBytes` each, buffer i at offset
// i × bufferBytes. A buffer is the client's from the frame event that names it until the client
// releases it.
class CapturePool {
 public:
  static constexpr std::size_t defaultCount = 16;

  // Throws std::system_error when the memory cannot be made.
  CapturePool(int width, int height, std::size_t count);
  ~CapturePool();
  CapturePool(const CapturePool&) = delete;
  CapturePool& operator=(const CapturePool&) = delete;

  int fd() const { return fd_; }
  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  std::size_t bufferBytes() const { return bufferBytes_; }
  std::size_t count() const { return held_.size(); }

  // A free buffer for the next frame, now the client's; none when the client holds them all.
  std::optional<std::size_t> take();
  std::uint8_t* buffer(std::size_t index) { return base_ + index * bufferBytes_; }
  // Puts a frame of the pool's size into buffer `index`. Only the simulator writes to the pool,
  // so a buffer still holds the last frame put into it: one that held the same drawn picture
  // under another stamp takes only the rows that differ.
  void fill(std::size_t index, const ScreenFrame& frame);
  // False when the client does not hold that buffer.
  bool release(std::size_t index);
  std::size_t held() const { return heldCount_; }

 private:
  int width_;
  int height_;
  std::size_t bytesPerRow_;
  std::size_t bufferBytes_;
  int fd_ = -1;
  std::uint8_t* base_ = nullptr;
  std::vector<bool> held_;
  std::size_t heldCount_ = 0;
  std::size_t next_ = 0;  // buffers are handed out round-robin, so a release is not reused at once
  // What each buffer holds, where known; nothing known where clients could write to the pool.
  std::vector<std::optional<PhoneRenderer::Drawn>> pictures_;
  bool onlyWeWrite_ = false;
};

}  // namespace phonesim
