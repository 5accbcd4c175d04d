#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace phonesim {

// The buffers of one capture session in one shared-memory file (a sealed memfd the client maps
// once): `count` buffers of `bufferBytes` each, buffer i at offset i × bufferBytes. A buffer is
// the client's from the frame event that names it until the client releases it.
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
};

}  // namespace phonesim
