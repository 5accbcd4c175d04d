#pragma once

// The shared-memory ring of RAKO/3: a file of one 4096-byte header page and `slots` slots of
// decoded BGRA frames, mapped by the engine for writing and by the application for reading.
// Rows are padded to 256 bytes and slots to whole pages, so that GPU textures can sit directly
// on the mapped slots.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tessaray_engine {

inline constexpr std::size_t rakoHeaderBytes = 4096;
inline constexpr char rakoMagic[4] = {'R', 'A', 'K', '3'};
inline constexpr std::uint16_t rakoVersion = 3;

// Width × 4 rounded up to a multiple of 256.
std::size_t rakoStride(int width);
// Stride × height rounded up to a multiple of 4096.
std::size_t rakoSlotBytes(std::size_t stride, int height);

// Nanoseconds of CLOCK_MONOTONIC_RAW: the host clock both ends of the transport read, so that
// differences of their stamps are transit times.
std::uint64_t hostClockNanoseconds();

class ShmRing {
 public:
  // Creates the ring file at path (a file left there is removed first, the new one is made
  // exclusively with mode 0600), sizes it, maps it shared and writes the header. Throws
  // std::system_error on an operating-system error, std::invalid_argument for a size that the
  // transport cannot describe (0, or above 65535 pixels).
  static std::unique_ptr<ShmRing> create(const std::string& path, int width, int height, int slots);
  ~ShmRing();
  ShmRing(const ShmRing&) = delete;
  ShmRing& operator=(const ShmRing&) = delete;

  std::uint8_t* slot_address(int index) const { return base_ + rakoHeaderBytes + static_cast<std::size_t>(index) * slot_bytes; }
  // Unmaps, closes the descriptor and removes the file; each step ignores failure. Idempotent.
  void close();

  const std::string path;
  const int width;
  const int height;
  const int slots;
  const std::size_t stride;
  const std::size_t slot_bytes;
  const std::size_t size;
  int fd() const { return fd_; }
  std::uint8_t* base() const { return base_; }

 private:
  ShmRing(std::string path, int width, int height, int slots);

  int fd_ = -1;
  std::uint8_t* base_ = nullptr;
};

}  // namespace tessaray_engine
