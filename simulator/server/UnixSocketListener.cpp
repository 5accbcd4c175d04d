/*
 * Takes over a filesystem path for a Unix socket, accepts connections on it and gives the path up
 * again. The constructor clears away a dead socket file, binds, records the new file's device and
 * inode, and listens. accept() stores the handler and starts a chain in which each finished accept
 * begins the next. close() ends that chain and uses the recorded identity to decide whether the
 * file may be unlinked.
 */
#include "UnixSocketListener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace phonesim {
namespace {

[[noreturn]] void fail(const std::string& path, const std::string& why) {
  throw std::runtime_error("cannot listen on " + path + ": " + why);
}

// True when some process accepts connections on the socket at path.
bool someoneListens(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

UnixSocketListener::UnixSocketListener(asio::io_context& io, std::string path)
    : acceptor_(io), path_(std::move(path)), retry_(io) {
  // sun_path also has to hold the terminating zero: where it has 108 bytes, as on Linux, the
  // longest path is 107. someoneListens() copies the path with no check of its own and relies on
  // this one.
  if (path_.empty() || path_.size() >= sizeof(sockaddr_un{}.sun_path)) fail(path_, "path too long");

  struct stat existing {};
  // lstat looks at a symbolic link itself, so a link is refused below as not being a socket.
  if (::lstat(path_.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) fail(path_, "a file that is not a socket is in the way");
    if (existing.st_uid != ::geteuid()) fail(path_, "the socket there belongs to another user");
    if (someoneListens(path_)) fail(path_, "another process is listening there");
    // ENOENT means the file vanished since the lstat, which leaves the path just as free.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) fail(path_, std::strerror(errno));
  }

  asio::local::stream_protocol::endpoint endpoint(path_);
  std::error_code error;
  acceptor_.open(endpoint.protocol(), error);
  if (error) fail(path_, error.message());
  // The file gets its mode at bind time; the mask keeps it 0600 from the first instant.
  mode_t previous = ::umask(0177);
  acceptor_.bind(endpoint, error);
  ::umask(previous);
  if (error) fail(path_, error.message());
  bound_ = true;
  struct stat created {};
  if (::lstat(path_.c_str(), &created) == 0) {
    device_ = created.st_dev;
    inode_ = created.st_ino;
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    // A constructor that throws gets no destructor call, so the bound file is removed here.
    close();
    fail(path_, error.message());
  }
}

UnixSocketListener::~UnixSocketListener() { close(); }

void UnixSocketListener::accept(std::function<void(Socket)> onAccept) {
  onAccept_ = std::move(onAccept);
  acceptNext();
}

void UnixSocketListener::acceptNext() {
  acceptor_.async_accept([this](std::error_code error, Socket socket) {
    // close() cancels the pending accept; returning here keeps the chain from starting again on a
    // closed acceptor.
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!error) {
      if (onAccept_) onAccept_(std::move(socket));
      acceptNext();
      return;
    }
    // Out of descriptors or similar: try again shortly rather than spin.
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](std::error_code waitError) {
      if (!waitError) acceptNext();
    });
  });
}

void UnixSocketListener::close() {
  std::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
  if (!bound_) return;
  bound_ = false;
  struct stat current {};
  if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == device_ && current.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

}  // namespace phonesim
