#pragma once

// One decoded picture in BGRA (blue, green, red, alpha; 4 bytes a pixel) as the decoder hands
// it out on its own thread. The memory is the decoder's: it is valid between a successful
// lockBaseAddress and unlockBaseAddress, during the emit call only.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tessaray_engine::device_services {

class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;

  // 0 on success, else an error code; a failed lock needs no unlock.
  virtual int lockBaseAddress(bool readOnly) = 0;
  virtual void unlockBaseAddress() = 0;

  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual std::size_t bytesPerRow() const = 0;
  // None until locked.
  virtual const std::uint8_t* baseAddress() const = 0;
};

// The decoder's per-frame emit step; called on the decoder's thread.
using PixelBufferEmitter = std::function<void(PixelBuffer& buffer)>;
// A picture the decoder could not decode; called on the decoder's thread.
using DecodeErrorHandler = std::function<void()>;

}  // namespace tessaray_engine::device_services
