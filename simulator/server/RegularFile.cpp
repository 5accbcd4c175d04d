/*
 * Reads and writes whole files through POSIX descriptors, opening first and then checking the type
 * with fstat on the open descriptor, so the check and the transfer concern the same file even if
 * the path is replaced meanwhile.
 */
#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace phonesim {
namespace {

std::string reason(int error) {
  switch (error) {
    case ELOOP: return "it is a symbolic link";
    case ENXIO: return "it is not a regular file";  // a named pipe that nobody reads
    default: return std::strerror(error);
  }
}

}  // namespace

std::optional<std::string> RegularFile::read(const std::string& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::string content;
  bool good = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char buffer[512];
  while (good) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      good = n == 0;
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
    // The limit is tested after each chunk, so reading stops at most 512 bytes past it. With
    // maxBytes 1000, a longer file stops at 1024 bytes, while one of exactly 1000 passes and ends
    // at the next read's zero.
    good = content.size() <= maxBytes;
  }
  ::close(fd);
  if (!good) return std::nullopt;
  return content;
}

std::optional<std::string> RegularFile::write(const std::string& path, std::string_view bytes) {
  // No O_TRUNC: what is at the path is only changed once it is known to be a regular file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return reason(errno);
  // Callers evaluate reason(errno) as the argument, before this close can change errno.
  auto fail = [fd](std::string why) {
    ::close(fd);
    return std::optional<std::string>(std::move(why));
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(reason(errno));
  if (!S_ISREG(info.st_mode)) return fail("it is not a regular file");
  if (::ftruncate(fd, 0) != 0) return fail(reason(errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? reason(errno) : "nothing could be written");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closing can report a delayed write error; fail is not used here, as it would close the
  // descriptor twice.
  if (::close(fd) != 0) return reason(errno);
  return std::nullopt;
}

}  // namespace phonesim
