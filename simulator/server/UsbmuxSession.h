#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeviceList.h"
#include "OutputQueue.h"
#include "Plist.h"

namespace phonesim {

class Simulator;

// One client connection on the usbmuxd socket: ListDevices and Connect requests until a Connect
// succeeds, after which the socket is handed to the service at that port. After Listen the
// connection hears of every device that arrives or leaves; it stays a listening connection.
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
  bool isListening() const { return listening_ && !closed_; }
  // Pushes Attached and Detached messages to a listening connection; one whose client leaves
  // too much of them unread is closed.
  void notify(const std::vector<DeviceList::Change>& changes);

 private:
  // self keeps the session alive for as long as the coroutine runs.
  asio::awaitable<void> run(std::shared_ptr<UsbmuxSession> self);
  asio::awaitable<void> reply(const Plist& body, std::uint32_t tag, bool binary);
  asio::awaitable<void> replyResult(Result result, std::uint32_t tag, bool binary);
  asio::awaitable<void> listen(std::uint32_t tag, bool binary);
  Result connect(const Plist& request, std::uint64_t& port);
  std::string encode(const Plist& body, std::uint32_t tag, bool binaryRequest) const;
  // Through the output queue, once listening: pushed messages and replies share it.
  void send(std::string message);

  Socket socket_;
  Simulator& simulator_;
  OutputQueue output_;
  bool listening_ = false;
  bool binaryListen_ = false;  // the form of the Listen request, kept for the pushed messages
  bool ending_ = false;        // closes once the output queue has been written
  bool closed_ = false;
};

}  // namespace phonesim
