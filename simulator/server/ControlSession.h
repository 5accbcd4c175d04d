#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <memory>

namespace phonesim {

class Simulator;

// One connection on the control socket: a JSON object per line in, one per line out.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  using Socket = asio::local::stream_protocol::socket;
  static constexpr std::size_t maxLine = 65536;

  ControlSession(Socket socket, Simulator& simulator)
      : socket_(std::move(socket)), simulator_(simulator) {}
  void start();
  void close();

 private:
  // self keeps the session alive for as long as the coroutine runs.
  asio::awaitable<void> run(std::shared_ptr<ControlSession> self);

  Socket socket_;
  Simulator& simulator_;
};

}  // namespace phonesim
