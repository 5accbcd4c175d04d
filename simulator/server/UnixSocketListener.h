#pragma once

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <string>

namespace phonesim {

// A listening Unix stream socket at a path that it owns: created 0600, replacing only a stale
// socket of our own user, and removed again on close() unless someone replaced it meanwhile.
class UnixSocketListener {
 public:
  using Socket = asio::local::stream_protocol::socket;

  // Throws std::runtime_error with the reason when the path cannot be taken.
  UnixSocketListener(asio::io_context& io, std::string path);
  ~UnixSocketListener();
  UnixSocketListener(const UnixSocketListener&) = delete;
  UnixSocketListener& operator=(const UnixSocketListener&) = delete;

  // Starts accepting; onAccept runs on the io_context for each new connection.
  void accept(std::function<void(Socket)> onAccept);
  void close();
  const std::string& path() const { return path_; }

 private:
  void acceptNext();

  asio::local::stream_protocol::acceptor acceptor_;
  std::string path_;
  std::function<void(Socket)> onAccept_;
  asio::steady_timer retry_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool bound_ = false;
};

}  // namespace phonesim
