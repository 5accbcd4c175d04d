#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "Plist.h"

namespace phonesim {

class Simulator;

// One client connection on the usbmuxd socket: ListDevices and Connect requests until a Connect
// succeeds, after which the socket is handed to the service at that port.
class UsbmuxSession : public std::enable_shared_from_this<UsbmuxSession> {
 public:
  using Socket = asio::local::stream_protocol::socket;

  // Result numbers of usbmuxd's replies.
  enum class Result : std::uint64_t {
    ok = 0,
    badCommand = 1,
    badDevice = 2,
    connectionRefused = 3,
    badVersion = 6,
  };

  UsbmuxSession(Socket socket, Simulator& simulator);
  void start();
  void close();

 private:
  // self keeps the session alive for as long as the coroutine runs.
  asio::awaitable<void> run(std::shared_ptr<UsbmuxSession> self);
  asio::awaitable<void> reply(const Plist& body, std::uint32_t tag, bool binaryRequest);
  asio::awaitable<void> replyResult(Result result, std::uint32_t tag, bool binaryRequest);
  Plist deviceList() const;
  Result connect(const Plist& request, std::uint64_t& port);

  Socket socket_;
  Simulator& simulator_;
};

}  // namespace phonesim
