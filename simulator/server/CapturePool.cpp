#include "CapturePool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace phonesim {

CapturePool::CapturePool(int width, int height, std::size_t count)
    : width_(width),
      height_(height),
      bytesPerRow_(static_cast<std::size_t>(width) * 4),
      held_(count, false) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  bufferBytes_ = (bytesPerRow_ * static_cast<std::size_t>(height) + page - 1) / page * page;
  fd_ = ::memfd_create("phonesim-capture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  const std::size_t total = bufferBytes_ * count;
  // Sealed against resizing: a client could otherwise shrink the file under our mapping.
  if (::ftruncate(fd_, static_cast<off_t>(total)) != 0 ||
      ::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "capture pool");
  }
  void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (base == MAP_FAILED) {
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "mmap");
  }
  base_ = static_cast<std::uint8_t*>(base);
}

CapturePool::~CapturePool() {
  ::munmap(base_, bufferBytes_ * held_.size());
  ::close(fd_);
}

std::optional<std::size_t> CapturePool::take() {
  for (std::size_t step = 0; step < held_.size(); ++step) {
    const std::size_t index = (next_ + step) % held_.size();
    if (held_[index]) continue;
    held_[index] = true;
    ++heldCount_;
    next_ = (index + 1) % held_.size();
    return index;
  }
  return std::nullopt;
}

bool CapturePool::release(std::size_t index) {
  if (index >= held_.size() || !held_[index]) return false;
  held_[index] = false;
  --heldCount_;
  return true;
}

}  // namespace phonesim
