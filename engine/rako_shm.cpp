/*
 * Makes, maps and removes the file behind a ring of frame slots. ShmRing::create checks the sizes,
 * builds the object, whose constructor only computes the layout, then opens, sizes and maps the
 * file and writes the header. The object owns descriptor, mapping and file until close(), which
 * the destructor also calls. Slot addresses point into the mapping, so none may be used after
 * that.
 */
#include "rako_shm.h"

#include "byte_order.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace tessaray_engine {

namespace {

[[noreturn]] void failWithErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// Adding 255 before the whole-number division rounds up: width 100 gives (400 + 255) / 256 = 2, so
// 512 bytes, while width 64 stays at 256.
std::size_t rakoStride(int width) { return (static_cast<std::size_t>(width) * 4 + 255) / 256 * 256; }

std::size_t rakoSlotBytes(std::size_t stride, int height) {
  return (stride * static_cast<std::size_t>(height) + 4095) / 4096 * 4096;
}

std::uint64_t hostClockNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Members are set in the order the class declares them: stride, slot_bytes, size. Each feeds the
// next, so that order must stay.
ShmRing::ShmRing(std::string p, int w, int h, int n)
    : path(std::move(p)),
      width(w),
      height(h),
      slots(n),
      stride(rakoStride(w)),
      slot_bytes(rakoSlotBytes(stride, h)),
      size(rakoHeaderBytes + slot_bytes * static_cast<std::size_t>(n)) {}

std::unique_ptr<ShmRing> ShmRing::create(const std::string& path, int width, int height, int slots) {
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535 || slots <= 0 || slots > 65535) {
    throw std::invalid_argument("ring size " + std::to_string(width) + "x" + std::to_string(height));
  }
  std::unique_ptr<ShmRing> ring(new ShmRing(path, width, height, slots));
  // The header has 32 bits for the slot size; 65535x65535 would need nearly 16 GiB.
  if (ring->slot_bytes > 0xFFFFFFFFu) throw std::invalid_argument("ring slot of " + std::to_string(ring->slot_bytes) + " bytes");
  // A file left by an earlier run may still be mapped by a reader: a new inode never shrinks
  // pages under it, and O_EXCL with O_NOFOLLOW never writes through a planted link.
  ::unlink(path.c_str());
  ring->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (ring->fd_ < 0) failWithErrno("ring file " + path);
  if (::ftruncate(ring->fd_, static_cast<off_t>(ring->size)) != 0) {
    // close() makes system calls that may change errno, so the cause is kept for the exception.
    const int error = errno;
    ring->close();
    errno = error;
    failWithErrno("ring file " + path);
  }
  void* mapped = ::mmap(nullptr, ring->size, PROT_READ | PROT_WRITE, MAP_SHARED, ring->fd_, 0);
  if (mapped == MAP_FAILED) {
    const int error = errno;
    ring->close();
    errno = error;
    failWithErrno("ring mapping " + path);
  }
  ring->base_ = static_cast<std::uint8_t*>(mapped);
  std::uint8_t* header = ring->base_;
  std::memcpy(header, rakoMagic, 4);
  putLittleEndian(header + 4, static_cast<std::uint32_t>(slots), 4);
  putLittleEndian(header + 8, static_cast<std::uint32_t>(ring->stride), 4);
  putLittleEndian(header + 12, static_cast<std::uint32_t>(ring->slot_bytes), 4);
  putLittleEndian(header + 16, static_cast<std::uint32_t>(width), 2);
  putLittleEndian(header + 18, static_cast<std::uint32_t>(height), 2);
  return ring;
}

ShmRing::~ShmRing() { close(); }

void ShmRing::close() {
  if (base_ != nullptr) ::munmap(base_, size);
  base_ = nullptr;
  // The unlink goes with the descriptor, so a second call cannot remove a file made at the path
  // since.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(path.c_str());
  }
}

}  // namespace tessaray_engine
