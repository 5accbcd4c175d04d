#pragma once

// The engine's private folder and its device lock.
//
// The sockets, the ring and the session file go, unless the environment names other paths, into
// one folder per user that nobody else can enter: "$XDG_RUNTIME_DIR/tessaray" when
// XDG_RUNTIME_DIR names an absolute path, else "/tmp/tessaray-<uid>". The application finds them
// by the same rule (Sources/ControlKit/EngineRuntimeFolder.h). Another user's files in a shared
// /tmp can then neither block nor stand in for ours.
//
// One engine per phone: before it binds anything the engine takes a lock file beside its input
// socket, "tessaray_<udid>.lock" (bytes of the identifier other than letters, digits, "-", "."
// and "_" written as %XX), with a POSIX record lock that ends with the process however it ends.
// A second engine for that phone is told who holds it and leaves the sockets alone. The file
// says whose the engine is: its pid on the first line, its application's on the second, so that
// another application's start-up can tell a live application's engine from an orphan.

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessaray_engine {

std::string runtimeFolderPath(const std::optional<std::string>& xdgRuntimeDir, uid_t user);

class PrivateFolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes the folder (mode 0700; its parent must exist) or accepts the one there only when it is
// a folder, not a symbolic link, owned by user, with no access for group or others. Throws
// PrivateFolderError saying what is wrong.
void ensurePrivateFolder(const std::string& path, uid_t user);

// The lock file of the phone in folder.
std::string deviceLockPath(const std::string& folder, std::string_view udid);

// Another process holds a lock we need: for the phone, "another engine (pid N) is already running
// for <udid>; its lock is <path>"; for a file, "another engine (pid N) uses <file>; its lock is
// <path>".
class EngineAlreadyRunning : public std::runtime_error {
 public:
  EngineAlreadyRunning(pid_t holder, const std::string& message) : std::runtime_error(message), holder_(holder) {}
  pid_t holder() const { return holder_; }

 private:
  pid_t holder_;
};

class DeviceLock {
 public:
  // Opens or makes the lock file (0600, never through a link, a regular file of user) and locks
  // it, writing our pid and the application's into it. Throws EngineAlreadyRunning when another
  // process holds it, and std::system_error when the file cannot be used.
  static DeviceLock take(const std::string& folder, std::string_view udid, uid_t user, pid_t application);
  // The same for a file the engine binds or writes (a socket, the ring, the session file): its
  // lock is "<file>.lock", so that an engine for another phone never takes over the files of one
  // that runs, whether they are the defaults or named by the environment.
  static DeviceLock claim(const std::string& file, uid_t user, pid_t application);
  // Releases the lock; the file stays, since removing it could let two engines lock two files.
  ~DeviceLock();
  DeviceLock(DeviceLock&& other) noexcept;
  DeviceLock& operator=(DeviceLock&&) = delete;
  DeviceLock(const DeviceLock&) = delete;

  const std::string& path() const { return path_; }

 private:
  DeviceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  static DeviceLock lock(std::string path, uid_t user, pid_t application, const std::string& holding);
  int fd_;
  std::string path_;
};

// The folder of a file path: "." without a slash, "/" for a file at the root.
std::string folderOf(const std::string& path);

}  // namespace tessaray_engine
