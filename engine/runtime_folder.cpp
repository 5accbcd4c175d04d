/*
 * Names and checks a user's private runtime folder, and holds lock files that keep a second engine
 * out. runtimeFolderPath picks the folder, ensurePrivateFolder makes or checks it, and
 * deviceLockPath names a file in it; DeviceLock::take and claim both go through lock(). The lock
 * is an fcntl record lock, which belongs to the process: it ends when the process closes any
 * descriptor of the file, so no other code in the process may open and close that file meanwhile.
 */
#include "runtime_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "text_format.h"

namespace tessaray_engine {
namespace {

// Three bits make one digit: 0750 with shifts 6, 3 and 0 gives 7, 5, 0. Higher bits are dropped.
std::string octalMode(mode_t mode) {
  std::string text = "0";
  for (int shift = 6; shift >= 0; shift -= 3) text += static_cast<char>('0' + ((mode >> shift) & 7));
  return text;
}

[[noreturn]] void failSystem(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The pid of whoever holds a write lock on the whole file, or none when nobody does now.
std::optional<pid_t> lockHolder(int fd) {
  // The zeroed start and length cover the whole file, as a length of 0 reaches to its end.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return std::nullopt;
  return probe.l_pid;
}

}  // namespace

std::string runtimeFolderPath(const std::optional<std::string>& xdgRuntimeDir, uid_t user) {
  // A relative path is passed over, and the folder in /tmp is used.
  if (xdgRuntimeDir && xdgRuntimeDir->starts_with('/')) {
    std::string folder = *xdgRuntimeDir;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // "/run/user/1000/" gives "/run/user/1000/tessaray"; a bare "/" is emptied first, or the path
    // would start with two slashes.
    return (folder == "/" ? std::string() : folder) + "/tessaray";
  }
  return "/tmp/tessaray-" + integerText(static_cast<long long>(user));
}

void ensurePrivateFolder(const std::string& path, uid_t user) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw PrivateFolderError("cannot make the private folder " + path + ": " + std::strerror(errno));
  }
  struct stat info {};
  // lstat looks at the entry itself; stat would follow a link and report its target, and the link
  // check below could not work.
  if (::lstat(path.c_str(), &info) != 0) {
    throw PrivateFolderError("cannot inspect the private folder " + path + ": " + std::strerror(errno));
  }
  if (S_ISLNK(info.st_mode)) throw PrivateFolderError(path + " is a symbolic link, not a private folder; remove it");
  if (!S_ISDIR(info.st_mode)) throw PrivateFolderError(path + " is not a folder; remove it");
  if (info.st_uid != user) {
    throw PrivateFolderError(path + " belongs to another user (uid " + integerText(static_cast<long long>(info.st_uid)) +
                             "); remove it or set XDG_RUNTIME_DIR");
  }
  // 077 covers group and others: 0750 & 077 leaves 050, so that folder is refused.
  if ((info.st_mode & 077) != 0) {
    throw PrivateFolderError(path + " is open to other users (mode " + octalMode(info.st_mode & 0777) +
                             "); it must be 0700");
  }
}

// Bytes outside the plain set become % and two hex digits: "a:b" gives "tessaray_a%3Ab.lock". The
// % is escaped too, so different ids get different names, and a slash cannot lead out of the
// folder.
std::string deviceLockPath(const std::string& folder, std::string_view udid) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string name = "tessaray_";
  for (const char c : udid) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_';
    if (plain) {
      name += c;
    } else {
      name += '%';
      name += hex[byte >> 4];
      name += hex[byte & 0xF];
    }
  }
  return folder + "/" + name + ".lock";
}

DeviceLock DeviceLock::take(const std::string& folder, std::string_view udid, uid_t user, pid_t application) {
  return lock(deviceLockPath(folder, udid), user, application, "is already running for " + std::string(udid));
}

DeviceLock DeviceLock::claim(const std::string& file, uid_t user, pid_t application) {
  return lock(file + ".lock", user, application, "uses " + file);
}

DeviceLock DeviceLock::lock(std::string path, uid_t user, pid_t application, const std::string& holding) {
  // Opened without O_TRUNC, as another engine may hold the file and its pids must stay until the
  // lock is won.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) failSystem("open the lock " + path);
  // The object owns the descriptor from here, so each throw below closes it.
  DeviceLock lock(fd, path);
  struct stat info {};
  if (::fstat(fd, &info) != 0) failSystem("inspect the lock " + path);
  if (!S_ISREG(info.st_mode) || info.st_uid != user) {
    errno = EPERM;
    failSystem("the lock " + path + " is not a file of this user");
  }
  // The holder may end between the refusal and the question; then try again.
  for (int attempt = 0;; ++attempt) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &whole) == 0) break;
    // Both codes mean that another process holds the lock; other errors are not worth a retry.
    if (errno != EACCES && errno != EAGAIN) failSystem("lock " + path);
    if (const std::optional<pid_t> holder = lockHolder(fd)) {
      throw EngineAlreadyRunning(*holder, "another engine (pid " + integerText(static_cast<long long>(*holder)) + ") " +
                                              holding + "; its lock is " + path);
    }
    // Attempts 0 to 3 make four tries in all.
    if (attempt == 3) failSystem("lock " + path);
  }
  const std::string pid = integerText(static_cast<long long>(::getpid())) + "\n" +
                          integerText(static_cast<long long>(application)) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    failSystem("write the lock " + path);
  }
  return lock;
}

// Closing releases the lock but leaves the file: were it removed, one process could hold the old
// file while another locks a new one at the same path.
DeviceLock::~DeviceLock() {
  if (fd_ >= 0) ::close(fd_);
}

// The source gets -1, or its destructor would close the descriptor and drop the lock.
DeviceLock::DeviceLock(DeviceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace tessaray_engine
