/*
 * Shares pixel buffers with a client through one memory file, split into equal slots of whole
 * pages. A frame goes through take, which marks a slot as held, then fill, which copies the pixels
 * in; release makes the slot free again. held_, heldCount_ and next_ track which slots are out,
 * while pictures_ remembers the slots' contents so that fill can copy fewer rows.
 */
#include "CapturePool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "ScreenFrame.h"

namespace phonesim {

CapturePool::CapturePool(int width, int height, std::size_t count)
    : width_(width),
      height_(height),
      bytesPerRow_(static_cast<std::size_t>(width) * 4),
      held_(count, false),
      pictures_(count) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages: 100 by 50 pixels need 20000 bytes, which become 20480 with pages of
  // 4096 bytes.
  bufferBytes_ = (bytesPerRow_ * static_cast<std::size_t>(height) + page - 1) / page * page;
  fd_ = ::memfd_create("phonesim-capture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  const std::size_t total = bufferBytes_ * count;
  if (::ftruncate(fd_, static_cast<off_t>(total)) != 0) {
    // Saved first, since close may overwrite errno.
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
  // Sealed against resizing, or a client could shrink the file under our mapping; and, where the
  // kernel can, against any write but through the mapping made above.
  constexpr int sizeSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  onlyWeWrite_ = ::fcntl(fd_, F_ADD_SEALS, sizeSeals | F_SEAL_FUTURE_WRITE) == 0;
  if (!onlyWeWrite_ && ::fcntl(fd_, F_ADD_SEALS, sizeSeals) != 0) {
    const int error = errno;
    ::munmap(base_, total);
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "capture pool");
  }
}

CapturePool::~CapturePool() {
  ::munmap(base_, bufferBytes_ * held_.size());
  ::close(fd_);
}

std::optional<std::size_t> CapturePool::take() {
  for (std::size_t step = 0; step < held_.size(); ++step) {
    // With three buffers, next_ at 2 and buffer 2 held, the second step wraps to buffer 0 and
    // next_ becomes 1.
    const std::size_t index = (next_ + step) % held_.size();
    if (held_[index]) continue;
    held_[index] = true;
    ++heldCount_;
    next_ = (index + 1) % held_.size();
    return index;
  }
  return std::nullopt;
}

void CapturePool::fill(std::size_t index, const ScreenFrame& frame) {
  std::uint8_t* target = buffer(index);
  const auto stride = static_cast<std::size_t>(frame.stride());
  auto& held = pictures_[index];
  // Unless the picture is known on both sides, the whole frame is copied.
  const auto drawn = onlyWeWrite_ ? PhoneRenderer::drawnIn(frame.image) : std::nullopt;
  int first = 0;
  int last = height_ - 1;
  if (drawn && held && held->picture == drawn->picture) {
    // Only the rows drawn over in either differ.
    const QRect rows = (held->drawnOver | drawn->drawnOver) & QRect(0, 0, width_, height_);
    first = rows.isEmpty() ? 0 : rows.top();
    // An empty range, so the loop below copies nothing.
    last = rows.isEmpty() ? -1 : rows.bottom();
  }
  for (int y = first; y <= last; ++y)
    std::memcpy(target + static_cast<std::size_t>(y) * bytesPerRow_, frame.bgra() + static_cast<std::size_t>(y) * stride,
                bytesPerRow_);
  // Stored even when nothing is known, so that a stale entry cannot shorten a later copy into this
  // buffer.
  held = drawn;
}

bool CapturePool::release(std::size_t index) {
  // Refuses an index out of range and a second release alike, so heldCount_ cannot drop below
  // zero.
  if (index >= held_.size() || !held_[index]) return false;
  held_[index] = false;
  --heldCount_;
  return true;
}

}  // namespace phonesim
